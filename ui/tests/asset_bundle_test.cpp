/*
 * Checks the asset bundling steps. script_hash must produce quoted CSP hash sources, and
 * find_inline_script must tell inline script elements from sourced ones. collect_page_files must
 * walk a page build into a sorted list, and generate_asset_source must refuse pages with inline
 * scripts while emitting one hash per script file.
 */
#include <gtest/gtest.h>

#include <test_support/temp_dir.h>

#include "asset_bundle.h"

namespace quelvarn::ui::bundle {
namespace {

TEST(ScriptHash, IsTheQuotedBase64Sha256Source) {
    struct Case {
        std::string_view bytes;
        std::string_view hash;
    };
    Case const cases[] = {
        {"", "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='"},
        {"abc", "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.bytes);
        auto hash = script_hash(c.bytes);
        EXPECT_EQ(hash, c.hash);
        // The length is 1 quote + 7 for "sha256-" + 44 base64 characters for a 32-byte digest + 1
        // quote, giving 53.
        EXPECT_EQ(hash.size(), 53u);
    }
}

TEST(InlineScript, FindsScriptElementsWithoutSource) {
    struct Case {
        std::string_view html;
        bool inline_script;
    };
    // The match ignores case and needs a real src attribute; "src=" inside another attribute's
    // value does not count. Commented-out scripts and tags that merely contain "script" (scripts,
    // noscript) are not script elements. One inline script anywhere is enough, even after a
    // sourced one.
    Case const cases[] = {
        {R"(<script type="module" src="/assets/a.js"></script>)", false},
        {R"(<SCRIPT SRC='/a.js'></SCRIPT>)", false},
        {R"(<script crossorigin src=/a.js></script>)", false},
        {R"(<script>alert(1)</script>)", true},
        {R"(<script type="module">import "/a.js"</script>)", true},
        {R"(<Script data-x="src=/a.js"></Script>)", true},
        {R"(<script type="importmap">{}</script>)", true},
        {R"(<!-- <script>old()</script> --><p>text</p>)", false},
        {R"(<scripts></scripts><noscript>x</noscript>)", false},
        {R"(<script src="/a.js"></script><script>late()</script>)", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.html);
        EXPECT_EQ(find_inline_script(c.html).has_value(), c.inline_script);
    }
}

TEST(AssetSource, RefusesAPageWithAnInlineScript) {
    std::vector<PageFile> files = {{"/index.html", "<html><script>x()</script></html>"}};
    auto source = generate_asset_source(files, "assets");
    ASSERT_FALSE(source.has_value());
    // The error names the offending page by its bundle path.
    EXPECT_NE(source.error().text.find("/index.html has an inline script"), std::string::npos);
}

// A missing build directory is reported through the index.html it should hold, not the directory.
TEST(AssetSource, MissingPageBuildNamesTheMissingFile) {
    test::TempDir empty;
    auto files = collect_page_files(empty.path() / "dist");
    ASSERT_FALSE(files.has_value());
    EXPECT_NE(files.error().text.find((empty.path() / "dist" / "index.html").string()), std::string::npos);
}

TEST(AssetSource, CollectsNestedFilesSortedWithOneHashPerScript) {
    test::TempDir page;
    test::write_text_file(page / "index.html", R"(<script type="module" src="/assets/b.js"></script>)");
    std::filesystem::create_directories(page / "assets");
    test::write_text_file(page / "assets" / "b.js", "b()");
    test::write_text_file(page / "assets" / "a.js", "a()");
    test::write_text_file(page / "assets" / "s.css", "p{}");
    auto files = collect_page_files(page.path());
    ASSERT_TRUE(is_ok(files));
    std::vector<std::string> paths;
    for (auto const& file : *files)
        paths.push_back(file.path);
    // Paths are relative to the build root, begin with '/', and come back sorted, whatever order
    // the files were written in.
    EXPECT_EQ(paths, (std::vector<std::string>{"/assets/a.js", "/assets/b.js", "/assets/s.css", "/index.html"}));
    auto source = generate_asset_source(*files, "assets");
    ASSERT_TRUE(is_ok(source));
    EXPECT_NE(source->find(script_hash("a()")), std::string::npos);
    EXPECT_NE(source->find(script_hash("b()")), std::string::npos);
    // Only scripts are hashed; the stylesheet's content gets no hash source.
    EXPECT_EQ(source->find(script_hash("p{}")), std::string::npos);
}

} // namespace
} // namespace quelvarn::ui::bundle
