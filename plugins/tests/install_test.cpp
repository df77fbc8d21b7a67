/*
 * Exercises plugin installation from a package folder into a registry's plugins folder: resolving
 * paths inside a package, copying the tree, the package limits and refusal errors, entry digests,
 * the optional entry check, reinstall and failed-save rollback, and the restore run at start-up
 * that settles folders a crash left. Most tests use RegistryFixture, which restores a registry
 * over a temporary plugins folder on first use and installs generated packages through
 * install_plugin_package. Each refusal test checks two things. It checks the exact CoreError with
 * its kind, text and fields. It also checks that the plugins folder and registry.json are
 * unchanged.
 */
#include <plugins/install.h>

#include <gtest/gtest.h>

#include <core/log.h>

#include "registry_fixture.h"

using namespace quelvarn;
using namespace quelvarn::plugins;
using core::CoreError;
using core::ErrorKind;
namespace fs = std::filesystem;

namespace {

// Digest of the module every generated wasm package carries by default, computed once so tests can
// compare recorded and reported digests against it.
std::string const kEmptyModuleSha = sha256_file_hex(test::kEmptyWasmModule);

} // namespace

// resolve_in_package joins a relative name to the package folder after normalising "." and doubled
// separators. An empty name or a trailing slash still resolves inside the folder. Absolute paths
// and ".." anywhere are refused as permission_denied, while hidden, backslashed or non-UTF-8
// components are refused as invalid_input with the component's own text.
TEST(ResolveInPackage, Table) {
    fs::path const base = "/data/plugins/tool";
    struct Case {
        std::string_view relative;
        std::optional<fs::path> want;
        std::optional<CoreError> error;
    };
    Case const cases[] = {
        {"module.wasm", base / "module.wasm", {}},
        {"./module.wasm", base / "module.wasm", {}},
        {"bin//./m.wasm", base / "bin" / "m.wasm", {}},
        {"", base, {}},
        {"bin/", base / "bin", {}},
        {"/tmp/m.wasm", {}, CoreError::permission_denied("absolute path is not allowed: /tmp/m.wasm")},
        {"bin/../m.wasm", {}, CoreError::permission_denied("path traversal rejected: bin/../m.wasm")},
        {"..", {}, CoreError::permission_denied("path traversal rejected: ..")},
        {"bin/.hidden", {}, CoreError::invalid_input("unsafe path component: .hidden")},
        {"a\\b", {}, CoreError::invalid_input("path separator in component: a\\b")},
        {"bad\xff", {}, CoreError::invalid_input("non-utf8 path")},
    };
    // A folder written with trailing slashes is the same folder; the check itself stays as strict.
    for (fs::path const& folder : {base, fs::path("/data/plugins/tool/"), fs::path("/data/plugins/tool//")}) {
        // Every case is run against all three spellings of the package folder, so the result must
        // not depend on trailing separators.
        for (auto const& c : cases) {
            SCOPED_TRACE(folder.string() + " + " + std::string(c.relative));
            auto resolved = resolve_in_package(folder, c.relative);
            if (c.want)
                EXPECT_EQ(resolved.value(), *c.want);
            else
                EXPECT_EQ(resolved.error(), *c.error);
        }
    }
}

using InstallTest = RegistryFixture;

// A first install must produce a disabled, compatible plugin with no granted permissions and the
// default module's digest, and it must log "plugin installed" with the manifest version as a
// field.
TEST_F(InstallTest, FirstInstallRecordsADisabledEntryWithTheDigest) {
    core::LogCapture capture;
    auto installed = install();
    EXPECT_EQ(installed.manifest.id, "test");
    EXPECT_FALSE(installed.enabled);
    EXPECT_TRUE(installed.compatible);
    EXPECT_EQ(installed.entry_sha256, kEmptyModuleSha);
    EXPECT_EQ(installed.path, (plugins_dir() / "test").string());
    auto record = capture.find("plugin installed");
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(*record->field("version"), "1.0.0");
    auto state = registry().load_registry().value();
    auto const& entry = state.plugins.at("test");
    EXPECT_FALSE(entry.enabled);
    EXPECT_TRUE(entry.grant.granted.empty());
    EXPECT_GT(entry.installed_at, 0u);
    EXPECT_EQ(entry.entry_sha256, kEmptyModuleSha);
    // Only the registry file and the plugin folder may remain, so no staging or previous folder
    // survives a successful install.
    EXPECT_EQ(test::names_in(plugins_dir()), (std::vector<std::string>{"registry.json", "test"}));
}

// Hidden names (".secret", ".git") are skipped at any depth, while an empty folder and file modes
// are kept. The module lives at bin/m.wasm, so no plugin.wasm appears in the copy.
TEST_F(InstallTest, CopiesFilesFoldersAndModesButNoHiddenNames) {
    auto source = package_dir("tree");
    test::PluginPackageWriter::wasm_package(source, {.entrypoint = "bin/m.wasm"})
        .file("assets/deep/data.txt", "data", 0600)
        .file("run.sh", "#!/bin/sh", 0755)
        .file(".secret", "x")
        .folder(".git/objects")
        .folder("empty");
    ASSERT_TRUE(is_ok(install_plugin_package(registry(), source)));
    auto dest = plugins_dir() / "test";
    EXPECT_EQ(test::names_in(dest),
              (std::vector<std::string>{"assets", "bin", "empty", "quelvarn-plugin.json", "run.sh"}));
    EXPECT_EQ(test::read_text_file(dest / "assets/deep/data.txt"), "data");
    // Masking with perms::all compares only the permission bits, so 0755 on run.sh and 0600 on the
    // data file must come through the copy unchanged.
    EXPECT_EQ(fs::status(dest / "run.sh").permissions() & fs::perms::all, static_cast<fs::perms>(0755));
    EXPECT_EQ(fs::status(dest / "assets/deep/data.txt").permissions() & fs::perms::all, static_cast<fs::perms>(0600));
}

// Each refusal carries its reason, and the file or the limit it names, for the page to word it.
TEST_F(InstallTest, RefusedPackagesLeaveNothingBehind) {
    // An already installed plugin lets each refusal prove that it touches neither another plugin's
    // folder nor the registry.
    install({.id = "other"});
    struct Case {
        std::string name;
        std::function<void(test::PluginPackageWriter&)> prepare;
        CoreError want;
        bool reader_words_follow = false; // the manifest reader's own words follow `want`'s text
    };
    // Builds the expected plugin-kind error: the text is shown to the user and "reason" is the key
    // the page uses to choose its wording.
    auto refused = [](std::string text, std::string reason) {
        return CoreError::plugin(std::move(text)).with("reason", std::move(reason));
    };
    std::vector<Case> const cases = {
        {"empty",
         [](auto& w) {
             fs::remove_all(w.root());
             fs::create_directories(w.root());
         },
         refused("package is missing quelvarn-plugin.json", "manifest_missing")},
        {"cut-manifest", [](auto& w) { w.manifest_text(R"({"id":"test")"); },
         refused("invalid manifest: ", "invalid_manifest"), true},
        {"bad-version", [](auto& w) { w.manifest({.version = "1.0"}); },
         refused("plugin version: ", "manifest_value").with("field", std::string("version")), true},
        {"link", [](auto& w) { w.link("link", "plugin.wasm"); },
         refused("symlinks are not allowed in a plugin package: link", "link").with("file", std::string("link"))},
        {"deep-link", [](auto& w) { w.link("sub/dir/link", "/etc/passwd"); },
         refused("symlinks are not allowed in a plugin package: link", "link").with("file", std::string("link"))},
        {"fifo", [](auto& w) { w.fifo("pipe"); },
         refused("only files and folders are allowed in a plugin package: pipe", "special_file")
             .with("file", std::string("pipe"))},
        {"513", [](auto& w) { w.many_files("many", 511, 1); },
         refused("plugin package exceeds 512 files", "too_many_files").with("limit", std::int64_t{512})},
        {"bytes", [](auto& w) { w.many_files("big", 2, 32 * 1024 * 1024); },
         refused("plugin package exceeds 64 MiB", "too_large").with("limit_bytes", std::int64_t{67'108'864})},
        {"bad-name", [](auto& w) { w.file("a\\b", "x"); },
         refused("package entry: invalid input: path separator in component: a\\b", "file_name")},
        {"bad-utf8", [](auto& w) { w.file("bad\xff", "x"); }, refused("non-utf8 file name in package", "file_name")},
        {"sha", [](auto& w) { w.manifest({.sha256 = std::string(64, '0')}); },
         refused("plugin.wasm does not match the SHA-256 its manifest declares (expected " + std::string(64, '0') +
                     ", found " + kEmptyModuleSha + "); the package was not installed",
                 "entry_digest")
             .with("file", std::string("plugin.wasm"))},
        {"host-api", [](auto& w) { w.manifest({.host_api = "0.3"}); },
         refused("plugin test requires host API 0.3 but this build provides 0.2.0", "host_api")
             .with("required", std::string("0.3"))
             .with("provided", std::string("0.2.0"))},
        {"no-entry",
         [](auto& w) {
             w.manifest_text(R"({"id":"test","name":"T","version":"1.0.0","host_api":"^0.2",
             "kind":"wasm","capabilities":[{"id":"a","title":"A"}]})");
         },
         refused("wasm plugins must declare an entrypoint", "manifest_value").with("field", std::string("entrypoint"))},
        {"entry-missing", [](auto& w) { w.manifest({.entrypoint = "nothing.wasm"}); },
         refused("declared entrypoint is missing: nothing.wasm", "entry_missing")
             .with("file", std::string("nothing.wasm"))},
        {"entry-traversal", [](auto& w) { w.manifest({.entrypoint = "bin/../plugin.wasm"}); },
         CoreError::permission_denied("path traversal rejected: bin/../plugin.wasm")
             .with("reason", std::string("entry_path"))
             .with("file", std::string("bin/../plugin.wasm"))},
        {"entry-absolute", [](auto& w) { w.manifest({.entrypoint = "/tmp/m.wasm"}); },
         CoreError::permission_denied("absolute path is not allowed: /tmp/m.wasm")
             .with("reason", std::string("entry_path"))
             .with("file", std::string("/tmp/m.wasm"))},
    };
    // Captured once; every refused case must leave registry.json byte for byte as it was.
    auto registry_before = registry_text();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto writer = test::PluginPackageWriter::wasm_package(package_dir(c.name));
        c.prepare(writer);
        auto installed = install_plugin_package(registry(), writer.root());
        // ASSERT stops at the first package that unexpectedly installs, since later cases would
        // then see an extra plugin folder.
        ASSERT_FALSE(installed.has_value());
        // The manifest reader appends its own parser message, so only the prefix, kind and fields
        // are compared; the full text is printed on mismatch.
        if (c.reader_words_follow) {
            EXPECT_TRUE(installed.error().text.starts_with(c.want.text)) << installed.error().text;
            EXPECT_EQ(installed.error().kind, c.want.kind);
            EXPECT_EQ(installed.error().fields, c.want.fields);
        } else {
            EXPECT_EQ(installed.error(), c.want);
        }
        // After each refusal only "other" and the registry remain, so the staging copy of "test"
        // must have been removed.
        EXPECT_EQ(test::names_in(plugins_dir()), (std::vector<std::string>{"other", "registry.json"}));
        EXPECT_EQ(registry_text(), registry_before);
    }
}

// Both limits accept a package that reaches them exactly, while the 513-file and over-64-MiB cases
// above are refused.
TEST_F(InstallTest, LimitsAreInclusive) {
    auto writer = test::PluginPackageWriter::wasm_package(package_dir("512"));
    // With the manifest and the module: exactly 512 files; hidden files do not count.
    writer.many_files("many", 510, 1).file(".hidden", "x");
    ASSERT_TRUE(is_ok(install_plugin_package(registry(), writer.root())));

    auto exact = test::PluginPackageWriter::wasm_package(package_dir("64mib"), {.id = "big"});
    // used counts the manifest and the module, so the fill file brings the total to exactly
    // kMaxPackageBytes. For example, a 300-byte manifest and a 100-byte module leave a fill of
    // kMaxPackageBytes minus 400.
    auto used = fs::file_size(exact.root() / "quelvarn-plugin.json") + test::kEmptyWasmModule.size();
    exact.file("fill", std::string(kMaxPackageBytes - used, 'x'));
    ASSERT_TRUE(is_ok(install_plugin_package(registry(), exact.root())));
}

// A declared digest with surrounding blanks and upper-case hex still matches. The recorded and
// returned digest is the computed lower-case one, not the declared text.
TEST_F(InstallTest, DeclaredDigestMatchesTrimmedAndCaseBlind) {
    std::string upper = kEmptyModuleSha;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto installed = install({.sha256 = "  " + upper + "\n"});
    EXPECT_EQ(registry().load_registry().value().plugins.at("test").entry_sha256, kEmptyModuleSha);
    EXPECT_EQ(installed.entry_sha256, kEmptyModuleSha);
}

// The digest is taken while the entry is copied: it must be that of the entry's bytes (not of another
// file), over several read chunks with an odd tail, for an entrypoint spelled with "." and "//".
TEST_F(InstallTest, EntryDigestIsThatOfTheCopiedEntry) {
    // The entry is 2 MiB plus 12345 bytes, so hashing during the copy spans several read chunks
    // and ends in a partial one.
    std::string entry(2 * 1024 * 1024 + 12345, '\0');
    for (std::size_t index = 0; index < entry.size(); ++index)
        entry[index] = static_cast<char>(index * 131 % 251);
    // The module bytes are put at the front, so the file still starts as the default module while
    // its tail differs from it.
    entry.replace(0, test::kEmptyWasmModule.size(), test::kEmptyWasmModule);
    auto const digest = sha256_file_hex(entry);
    auto source = package_dir("big-entry");
    // plugin.wasm sits beside the real entry. A digest taken from the wrong file would then come
    // out as kEmptyModuleSha and fail the comparison below.
    test::PluginPackageWriter(source)
        .manifest({.entrypoint = "./bin//big.wasm", .sha256 = digest})
        .file("bin/big.wasm", entry)
        .file("plugin.wasm", test::kEmptyWasmModule);
    auto installed = install_plugin_package(registry(), source);
    ASSERT_TRUE(is_ok(installed));
    EXPECT_EQ(installed->entry_sha256, digest);
    EXPECT_EQ(test::read_text_file(plugins_dir() / "test/bin/big.wasm"), entry);
    // verify_entry_sha256 rehashes the installed entry and returns the digest when no expected
    // value is given. A missing entry fails with an Io error.
    EXPECT_EQ(verify_entry_sha256(plugins_dir() / "test", "bin/big.wasm", std::nullopt).value(), digest);
    EXPECT_EQ(verify_entry_sha256(plugins_dir() / "test", "gone.wasm", std::nullopt).error().kind, ErrorKind::Io);
}

// The check judges the copied entry before anything is replaced: its refusal leaves the installed version
// and the registry as they were; a package without an entry module is not checked.
TEST_F(InstallTest, TheEntryCheckSeesTheCopiedEntryAndItsRefusalChangesNothing) {
    // Version 1.0.0 is installed first, so the refused 2.0.0 update can be checked against a live
    // installation.
    install();
    auto const registry_before = registry_text();
    std::vector<std::string> seen;
    // The check is handed the staged copy of the entry. It must not be inside the live plugin
    // folder, because a refusal has to leave that folder untouched.
    EntryCheck const refuse = [&](fs::path const& staged) -> core::Status {
        seen.push_back(test::read_text_file(staged));
        EXPECT_NE(staged.parent_path(), plugins_dir() / "test");
        return core::fail(CoreError::plugin("too big"));
    };
    auto source = package_dir("refused");
    test::PluginPackageWriter(source)
        .manifest({.version = "2.0.0", .entrypoint = "bin/m.wasm"})
        .file("bin/m.wasm", "mod");
    auto refused = install_plugin_from_folder(registry(), source.string(), refuse);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), CoreError::plugin("too big"));
    // The check ran exactly once, on the staged entry's content.
    EXPECT_EQ(seen, (std::vector<std::string>{"mod"}));
    EXPECT_EQ(test::names_in(plugins_dir()), (std::vector<std::string>{"registry.json", "test"}));
    EXPECT_EQ(registry_text(), registry_before);
    EXPECT_EQ(registry().find_plugin("test").value().manifest.version, "1.0.0");

    auto skill = package_dir("skill");
    // A skill without an entrypoint installs even with the refusing check, and seen stays at one
    // entry, so the check is not called when there is no entry module.
    test::PluginPackageWriter(skill).manifest({.id = "skill", .kind = "skill", .entrypoint = std::nullopt});
    EXPECT_TRUE(is_ok(install_plugin_package(registry(), skill, refuse)));
    EXPECT_EQ(seen.size(), 1u);
}

// With no entrypoint there is nothing to hash: the result has no digest and registry.json stores
// an explicit null.
TEST_F(InstallTest, SkillWithoutEntrypointHasNoDigest) {
    auto source = package_dir("skill");
    test::PluginPackageWriter(source).manifest({.kind = "skill", .entrypoint = std::nullopt});
    auto installed = install_plugin_package(registry(), source);
    ASSERT_TRUE(is_ok(installed));
    EXPECT_FALSE(installed->entry_sha256.has_value());
    EXPECT_NE(registry_text().find("\"entry_sha256\": null"), std::string::npos);
}

// Reinstalling the same id clears enablement and grants, so the user must decide again. The new
// folder replaces the old one entirely, and the second registry save leaves registry.json.bak.
TEST_F(InstallTest, ReinstallResetsTheUserDecisionsAndDropsTheOldFolder) {
    install({.permissions = {"storage_local"}});
    test::write_text_file(plugins_dir() / "test" / "old-only.txt", "old");
    ASSERT_TRUE(is_ok(registry().set_enabled("test", true)));
    ASSERT_TRUE(is_ok(registry().set_grant("test", {{Permission::StorageLocal}, {}, {}})));
    auto updated = install({.version = "1.1.0", .permissions = {"storage_local"}});
    EXPECT_EQ(updated.manifest.version, "1.1.0");
    EXPECT_FALSE(updated.enabled);
    EXPECT_TRUE(updated.granted.granted.empty());
    EXPECT_FALSE(fs::exists(plugins_dir() / "test" / "old-only.txt"));
    EXPECT_EQ(test::names_in(plugins_dir()), (std::vector<std::string>{"registry.json", "registry.json.bak", "test"}));
}

// Blocking registry.json.tmp with a folder makes the save fail after the new folder is swapped in.
// The old folder, with its extra file, and version 1.0.0 must come back.
TEST_F(InstallTest, FailedSavePutsTheOldVersionBack) {
    install();
    test::write_text_file(plugins_dir() / "test" / "old-only.txt", "old");
    // A folder where the temporary file must go makes the save fail after the swap.
    fs::create_directory(plugins_dir() / "registry.json.tmp");
    auto source = package_dir("update");
    test::PluginPackageWriter::wasm_package(source, {.version = "2.0.0"});
    auto failed = install_plugin_package(registry(), source);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, ErrorKind::Io);
    EXPECT_EQ(test::read_text_file(plugins_dir() / "test" / "old-only.txt"), "old");
    EXPECT_EQ(registry().find_plugin("test").value().manifest.version, "1.0.0");
    // The blocking folder is removed before listing, so the check covers only what the install
    // left.
    fs::remove(plugins_dir() / "registry.json.tmp");
    EXPECT_EQ(test::names_in(plugins_dir()), (std::vector<std::string>{"registry.json", "registry.json.bak", "test"}));
}

// The folder string with a trailing slash must still install, and the entry is found under bin/.
TEST_F(InstallTest, AFolderGivenWithATrailingSlashInstalls) {
    auto source = package_dir("slash");
    test::PluginPackageWriter::wasm_package(source, {.entrypoint = "bin/m.wasm"});
    auto installed = install_plugin_from_folder(registry(), source.string() + "/");
    ASSERT_TRUE(is_ok(installed));
    EXPECT_EQ(installed->entry_sha256, kEmptyModuleSha);
    EXPECT_TRUE(fs::is_regular_file(plugins_dir() / "test" / "bin" / "m.wasm"));
}

// Blank input is refused as invalid_input only by install_plugin_from_folder.
// install_plugin_package takes "   " as a path and reports not_a_folder, just as it does for a
// regular file.
TEST_F(InstallTest, PathOfBlanksIsRefusedOnlyByTheInterface) {
    EXPECT_EQ(install_plugin_from_folder(registry(), "   ").error(),
              CoreError::invalid_input("package path must not be empty"));
    auto const not_a_folder =
        CoreError::plugin("plugin package must be a directory").with("reason", std::string("not_a_folder"));
    EXPECT_EQ(install_plugin_package(registry(), "   ").error(), not_a_folder);
    test::write_text_file(package_dir("file"), "x");
    EXPECT_EQ(install_plugin_package(registry(), package_dir("file")).error(), not_a_folder);
}

// The states an installation interrupted by a crash leaves, and what the next start makes of them.
TEST_F(InstallTest, RestoreResolvesEveryCrashState) {
    auto old_package = [&](fs::path const& where, std::string const& version) {
        test::PluginPackageWriter::wasm_package(where, {.id = "tool", .version = version});
    };
    struct Case {
        std::string name;
        std::function<void(fs::path const&)> prepare;
        std::optional<std::string> want_version; // of "tool" after the restore
        bool warns;
    };
    std::vector<Case> const cases = {
        {"after copy, no old version", [&](fs::path const& p) { old_package(p / ".staging-tool-5", "2.0.0"); },
         std::nullopt, false},
        {"after copy, old version stays",
         [&](fs::path const& p) {
             old_package(p / "tool", "1.0.0");
             old_package(p / ".staging-tool-5", "2.0.0");
         },
         "1.0.0", false},
        {"after moving aside",
         [&](fs::path const& p) {
             old_package(p / ".staging-tool-5", "2.0.0");
             old_package(p / ".previous-tool-5", "1.0.0");
         },
         "1.0.0", true},
        {"after the swap",
         [&](fs::path const& p) {
             old_package(p / "tool", "2.0.0");
             old_package(p / ".previous-tool-5", "1.0.0");
         },
         "2.0.0", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh data folder so earlier restores cannot affect it.
        test::TempDir data;
        auto dir = data / "plugins";
        fs::create_directories(dir);
        c.prepare(dir);
        core::LogCapture capture;
        auto restored = restore_plugins_for_cli(dir);
        ASSERT_TRUE(is_ok(restored));
        auto names = test::names_in(dir);
        if (c.want_version) {
            // Only the plugin folder is listed, so restore must not write registry.json here.
            EXPECT_EQ(names, std::vector<std::string>{"tool"});
            EXPECT_EQ(restored->find_plugin("tool").value().manifest.version, *c.want_version);
        } else {
            EXPECT_TRUE(names.empty());
        }
        auto warning = capture.find("restored a plugin an interrupted update had moved aside");
        EXPECT_EQ(warning.has_value(), c.warns);
        if (warning) {
            EXPECT_EQ(*warning->field("plugin"), "tool");
        }
    }
}

// The id is taken up to the last dash, so ".previous-my-tool-17" becomes "my-tool". A name with no
// dash keeps its whole remainder, and folders without the prefix are left alone.
TEST_F(InstallTest, RestoreTakesTheIdUpToTheLastDash) {
    fs::create_directories(plugins_dir() / ".previous-my-tool-17");
    fs::create_directories(plugins_dir() / ".previous-nodash");
    fs::create_directories(plugins_dir() / "keep-me");
    test::write_text_file(plugins_dir() / "registry.json", "{}");
    ASSERT_TRUE(is_ok(restore_plugins_for_cli(plugins_dir())));
    EXPECT_EQ(test::names_in(plugins_dir()),
              (std::vector<std::string>{"keep-me", "my-tool", "nodash", "registry.json"}));
}

// Restore deletes the registry's own temporary files (registry.json.tmp, registry.json.bak.tmp)
// but keeps other .tmp files and the backup.
TEST_F(InstallTest, RestoreRemovesWhatAKilledSaveLeft) {
    test::write_text_file(plugins_dir() / "registry.json", "{}");
    test::write_text_file(plugins_dir() / "registry.json.tmp", R"({"plugins":{"to)");
    test::write_text_file(plugins_dir() / "registry.json.bak.tmp", "");
    test::write_text_file(plugins_dir() / "registry.json.bak", "{}");
    test::write_text_file(plugins_dir() / "notes.tmp", "not ours");
    ASSERT_TRUE(is_ok(restore_plugins_for_cli(plugins_dir())));
    EXPECT_EQ(test::names_in(plugins_dir()),
              (std::vector<std::string>{"notes.tmp", "registry.json", "registry.json.bak"}));
}

// restore_plugin_updates creates missing parent folders and keeps the given host API version. When
// a parent is a regular file it fails with an Io error.
TEST(Restore, CreatesTheFolderOrFails) {
    test::TempDir data;
    auto restored = restore_plugin_updates(data / "a" / "plugins", "0.2.0");
    ASSERT_TRUE(is_ok(restored));
    EXPECT_TRUE(fs::is_directory(data / "a" / "plugins"));
    EXPECT_EQ(restored->host_api_version(), "0.2.0");
    test::write_text_file(data / "file", "x");
    auto failed = restore_plugin_updates(data / "file" / "plugins", "0.2.0");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, ErrorKind::Io);
}
