/*
 * Checks how serve_asset picks a file from an AssetTable and what it does on a miss, that
 * decompress_asset refuses damaged Brotli streams, and that the table generated from the test page
 * carries a matching script hash. Most cases build their own table with SmallTable, so each
 * expectation names the served file by its content.
 */
#include <gtest/gtest.h>

#include <core/log.h>
#include <test_support/temp_dir.h>
#include <ui/embedded_assets.h>

#include "asset_bundle.h"
#include "test_page_assets.h"

namespace quelvarn::ui {
namespace {

// A table built in the test from plain texts, so each case names the file it expects by content.
class SmallTable {
public:
    // Each text goes through the bundling step's own Brotli encoder, so serve_asset decompresses
    // it just as it would a generated table.
    SmallTable(std::initializer_list<std::pair<std::string, std::string>> files) {
        for (auto const& [path, text] : files) {
            m_paths.push_back(path);
            m_data.push_back(bundle::brotli_compress(text).value());
        }
        // The assets are made only once both vectors have stopped growing, so any views they keep
        // into m_paths and m_data are not moved by a later push_back; copying is deleted for the
        // same reason.
        for (size_t i = 0; i < m_paths.size(); ++i)
            m_assets.push_back({m_paths[i], m_data[i]});
    }
    SmallTable(SmallTable const&) = delete;
    SmallTable& operator=(SmallTable const&) = delete;
    AssetTable table() const { return {m_assets, {}}; }

private:
    std::vector<std::string> m_paths;
    std::vector<std::string> m_data;
    std::vector<EmbeddedAsset> m_assets;
};

TEST(EmbeddedAssets, LookupFallsBackToHtmlThenIndexThenThePage) {
    SmallTable files{{"/index.html", "page"},
                     {"/about.html", "about"},
                     {"/docs/index.html", "docs"},
                     {"/assets/app.js", "script"},
                     {"/assets/style.css", "style"}};
    struct Case {
        std::string_view path;
        std::string_view body;
        std::string_view type;
        bool policy;
    };
    // A path without a file falls back to path + ".html", then to its index.html, and last to the
    // page document /index.html; only the page document, whether served directly or as the
    // fallback, carries the security policy.
    Case const cases[] = {
        {"/", "page", "text/html", true},
        {"/index.html", "page", "text/html", true},
        {"/about", "about", "text/html", false},
        {"/docs", "docs", "text/html", false},
        {"/docs/", "docs", "text/html", false},
        {"/assets/app.js", "script", "text/javascript", false},
        {"/assets/style.css", "style", "text/css", false},
        {"/no/such/path", "page", "text/html", true},
        {"/assets/missing.js", "page", "text/html", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        auto served = serve_asset(files.table(), "default-src 'self'", c.path);
        ASSERT_TRUE(is_ok(served));
        EXPECT_EQ(served->body, c.body);
        EXPECT_EQ(served->content_type, c.type);
        EXPECT_EQ(served->content_security_policy.has_value(), c.policy);
    }
}

TEST(EmbeddedAssets, MissIsLoggedAtDebug) {
    SmallTable files{{"/index.html", "page"}};
    core::LogCapture capture;
    // A miss still succeeds by serving the page, and it leaves exactly one Debug record whose path
    // field holds the requested path.
    ASSERT_TRUE(is_ok(serve_asset(files.table(), "", "/nowhere")));
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, core::LogLevel::Debug);
    EXPECT_EQ(*records[0].field("path"), "/nowhere");
}

TEST(EmbeddedAssets, TableWithoutPageDocumentFailsInsteadOfServingNothing) {
    SmallTable files{{"/assets/app.js", "script"}};
    // With no /index.html to fall back on, the lookup fails as NotFound instead of answering with
    // an empty body.
    auto served = serve_asset(files.table(), "", "/");
    ASSERT_FALSE(served.has_value());
    EXPECT_EQ(served.error().kind, core::ErrorKind::NotFound);
}

TEST(EmbeddedAssets, CorruptStreamsAreErrors) {
    auto whole = bundle::brotli_compress(std::string(5000, 'x')).value();
    // Decompression must fail both when the stream ends early and when bytes follow its end, as
    // well as on input that is no stream at all.
    EXPECT_FALSE(decompress_asset(whole.substr(0, whole.size() / 2)).has_value());
    EXPECT_FALSE(decompress_asset(whole + "junk").has_value());
    EXPECT_FALSE(decompress_asset("\xff\xff\xff\xff").has_value());
    auto round_trip = decompress_asset(whole);
    ASSERT_TRUE(is_ok(round_trip));
    EXPECT_EQ(*round_trip, std::string(5000, 'x'));
}

TEST(EmbeddedAssets, GeneratedTableServesTheTestPage) {
    auto const& table = test_page_assets();
    // The test page has one script file, so the table holds one hash, computed from the script's
    // uncompressed bytes; that is why it equals the hash of the served body.
    ASSERT_EQ(table.script_hashes.size(), 1u);
    auto page = serve_asset(table, "p", "/");
    ASSERT_TRUE(is_ok(page));
    EXPECT_NE(page->body.find("/assets/app.js"), std::string::npos);
    auto script = serve_asset(table, "p", "/assets/app.js");
    ASSERT_TRUE(is_ok(script));
    EXPECT_EQ(table.script_hashes[0], bundle::script_hash(script->body));
}

} // namespace
} // namespace quelvarn::ui
