/*
 * Checks the plug-in registry in two layers. The first two tests work on its text form alone: the
 * exact written layout, a write-then-parse round trip, and which irregular inputs parsing accepts
 * or refuses. The rest work through the fixture's plugins folder. They cover falling back to the
 * backup when the registry file is damaged, failing on an unreadable file, scanning and finding
 * plug-ins, enabling against host compatibility, the rules a grant must meet, and removal. Each of
 * these tests changes the folder through one call and then checks the result, the files on disk
 * and the log.
 */
#include <plugins/registry.h>

#include <gtest/gtest.h>

#include <core/log.h>

#include "registry_fixture.h"

using namespace quelvarn;
using namespace quelvarn::plugins;
using core::ErrorKind;

// "B" and "b" are separate ids. "B" (byte 0x42) is written before "b" (0x62), so the order is by
// bytes, not by letters. The repeated StorageLocal is written twice, so the writer does not remove
// duplicates.
TEST(RegistryText, PrettyLayoutWithEveryKeyAndIdsInByteOrder) {
    RegistryState state;
    state.plugins["b"].enabled = true;
    // The same permission twice is kept to show the writer and the parser keep a list exactly as
    // given.
    state.plugins["b"].grant.granted = {Permission::StorageLocal, Permission::StorageLocal};
    state.plugins["b"].installed_at = 17;
    state.plugins["b"].entry_sha256 = "ab";
    // An all-default entry still writes every key: false, empty lists, 0 and null for the missing
    // hash.
    state.plugins["B"] = PluginState{};
    EXPECT_EQ(write_registry_text(state), R"({
  "plugins": {
    "B": {
      "enabled": false,
      "grant": {
        "granted": [],
        "allowed_hosts": [],
        "allowed_paths": []
      },
      "installed_at": 0,
      "entry_sha256": null
    },
    "b": {
      "enabled": true,
      "grant": {
        "granted": [
          "storage_local",
          "storage_local"
        ],
        "allowed_hosts": [],
        "allowed_paths": []
      },
      "installed_at": 17,
      "entry_sha256": "ab"
    }
  }
})");
    // With no plug-ins, the "plugins" object is written empty on one line.
    EXPECT_EQ(write_registry_text({}), "{\n  \"plugins\": {}\n}");
    // Parsing the written text gives back an equal state, duplicate permission included.
    EXPECT_EQ(parse_registry_text(write_registry_text(state)).value(), state);
}

TEST(RegistryText, ReadingIsLenientAboutLayoutAndStrictAboutTypes) {
    auto empty = parse_registry_text("{}");
    ASSERT_TRUE(is_ok(empty));
    EXPECT_TRUE(empty->plugins.empty());
    // Id "t" appears twice, and the later entry replaces the earlier one. Its null installed_at
    // takes the default, and the unknown keys "extra" and "other" are ignored, so the result
    // equals a default PluginState.
    auto later_wins = parse_registry_text(
        R"({"plugins":{"t":{"enabled":true},"t":{"enabled":false,"installed_at":null,"extra":1}},"other":2})");
    ASSERT_TRUE(is_ok(later_wins));
    EXPECT_EQ(later_wins->plugins.at("t"), PluginState{});
    auto only_enabled = parse_registry_text(R"({"plugins":{"t":{"enabled":true}}})");
    // Keys left out of an entry take their defaults; only enabled is set here.
    EXPECT_EQ(only_enabled->plugins.at("t"), (PluginState{true, {}, 0, std::nullopt}));
    // Each text must fail. They are truncated JSON, an array at the top, a number for enabled, a
    // grant without its lists, an unknown permission name, a negative time, and a key repeated
    // inside one entry. A repeated plug-in id is accepted, but a repeated key within an entry is
    // not.
    for (auto text : {"{", "[]", R"({"plugins":{"t":{"enabled":1}}})", R"({"plugins":{"t":{"grant":{}}}})",
                      R"({"plugins":{"t":{"grant":{"granted":["root"]}}}})", R"({"plugins":{"t":{"installed_at":-1}}})",
                      R"({"plugins":{"t":{"enabled":true,"enabled":true}}})"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_registry_text(text).has_value());
    }
}

using RegistryTest = RegistryFixture;

TEST_F(RegistryTest, DamagedFileFallsBackToTheBackupOrToNothing) {
    install();
    // Saving enabled=true and then enabled=false makes the backup hold the enabled=true text.
    ASSERT_TRUE(is_ok(registry().set_enabled("test", true)));
    auto good = registry_text();
    // The backup holds the state before the latest save.
    ASSERT_TRUE(is_ok(registry().set_enabled("test", false)));
    EXPECT_EQ(test::read_text_file(plugins_dir() / "registry.json.bak"), good);

    // A lone "{" is text that cannot be parsed.
    test::write_text_file(registry_file(), "{");
    {
        core::LogCapture capture;
        auto plugins = registry().scan_installed_plugins();
        ASSERT_TRUE(is_ok(plugins));
        // The scan falls back to the backup, which had the plug-in enabled.
        EXPECT_TRUE(plugins->at(0).enabled);
        auto warning = capture.find("the plugin registry was damaged; restored the last good copy");
        ASSERT_TRUE(warning.has_value());
        EXPECT_EQ(warning->level, core::LogLevel::Warn);
        // The damaged text is copied to registry.json.damaged, and the log names that copy.
        EXPECT_EQ(*warning->field("kept"), (plugins_dir() / "registry.json.damaged").string());
    }
    EXPECT_EQ(test::read_text_file(plugins_dir() / "registry.json.damaged"), "{");
    EXPECT_EQ(registry_text(), "{"); // loading never rewrites the file

    // Without a backup, the damaged registry falls back to an empty state, so the plug-in reads as
    // disabled.
    std::filesystem::remove(plugins_dir() / "registry.json.bak");
    core::LogCapture capture;
    auto plugins = registry().scan_installed_plugins();
    ASSERT_TRUE(is_ok(plugins));
    EXPECT_FALSE(plugins->at(0).enabled);
    EXPECT_TRUE(
        capture.contains("the plugin registry was damaged and no good copy exists; every plugin starts disabled"));
    // A save over a damaged file keeps the backup it has.
    test::write_text_file(plugins_dir() / "registry.json.bak", good);
    ASSERT_TRUE(is_ok(registry().set_enabled("test", true)));
    // The save kept the good backup rather than replacing it with the damaged "{".
    EXPECT_EQ(test::read_text_file(plugins_dir() / "registry.json.bak"), good);
}

TEST_F(RegistryTest, UnreadableRegistryFailsTheOperation) {
    // Permissions do not stop root from reading, so the test cannot fail the read there.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads any file";
    install();
    // A file that cannot be read is an Io failure of the scan, unlike unparsable text, which falls
    // back.
    std::filesystem::permissions(registry_file(), std::filesystem::perms::none);
    auto plugins = registry().scan_installed_plugins();
    ASSERT_FALSE(plugins.has_value());
    EXPECT_EQ(plugins.error().kind, ErrorKind::Io);
}

TEST_F(RegistryTest, ScanListsFoldersWithManifestsSortedById) {
    // An empty folder lists no plug-ins.
    EXPECT_TRUE(registry().scan_installed_plugins().value().empty());
    install({.id = "zeta"});
    install({.id = "alpha"});
    // A folder named apart from its manifest id is listed under the manifest's id.
    test::PluginPackageWriter::wasm_package(plugins_dir() / "other", {.id = "tool"});
    // A folder without a manifest is skipped with a warning rather than failing the scan.
    test::PluginPackageWriter(plugins_dir() / "broken").file("readme.txt", "no manifest");
    // A dot-prefixed staging folder is not listed even though it holds a valid package.
    test::PluginPackageWriter::wasm_package(plugins_dir() / ".staging-x-1", {.id = "x"});
    // A link to alpha's folder does not add a second alpha, since "alpha" appears only once in the
    // expected ids.
    std::filesystem::create_directory_symlink(plugins_dir() / "alpha", plugins_dir() / "linked");

    core::LogCapture capture;
    auto plugins = registry().scan_installed_plugins();
    ASSERT_TRUE(is_ok(plugins));
    std::vector<std::string> ids;
    for (auto const& plugin : *plugins)
        ids.push_back(plugin.manifest.id);
    // The ids come out sorted: alpha, tool, zeta.
    EXPECT_EQ(ids, (std::vector<std::string>{"alpha", "tool", "zeta"}));
    auto warning = capture.find("skipping unreadable plugin package");
    ASSERT_TRUE(warning.has_value());
    EXPECT_EQ(*warning->field("dir"), (plugins_dir() / "broken").string());
    EXPECT_EQ(*warning->field("error"), "plugin error: package is missing quelvarn-plugin.json");

    // Lookup goes by manifest id and answers the folder's path. Looking up the folder name "other"
    // is NotFound.
    EXPECT_EQ(registry().find_plugin("tool").value().path, (plugins_dir() / "other").string());
    auto other = registry().find_plugin("other");
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error(), core::CoreError::not_found("plugin other"));
}

TEST_F(RegistryTest, EnablingChecksCompatibilityDisablingNever) {
    // "^0.1" does not accept host API 0.2.0, so enabling is refused.
    test::PluginPackageWriter::wasm_package(plugins_dir() / "old", {.id = "old", .host_api = "^0.1"});
    auto enabled = registry().set_enabled("old", true);
    ASSERT_FALSE(enabled.has_value());
    EXPECT_EQ(enabled.error(), core::CoreError::plugin("plugin old is not compatible with host API 0.2.0"));
    // The refused enable wrote no registry file.
    EXPECT_FALSE(std::filesystem::exists(registry_file()));
    // Disabling skips the check and still reports the plug-in as incompatible.
    auto disabled = registry().set_enabled("old", false);
    ASSERT_TRUE(is_ok(disabled));
    EXPECT_FALSE(disabled->compatible);
    EXPECT_EQ(registry().set_enabled("missing", true).error(), core::CoreError::not_found("plugin missing"));
}

TEST_F(RegistryTest, GrantRules) {
    // Only these three permissions are declared, so any other is refused.
    install({.permissions = {"storage_local", "network_hosts", "fs_read_scoped"}});
    struct Case {
        PermissionGrant grant;
        std::optional<core::CoreError> want;
    };
    // The cases are an undeclared permission, network without a host, and scoped filesystem
    // without a path (a host does not count as a path). The last case is valid, and its duplicates
    // are kept as given.
    Case const cases[] = {
        {{{Permission::Notifications}, {}, {}},
         core::CoreError::permission_denied("plugin test did not declare Notifications")},
        {{{Permission::NetworkHosts}, {}, {}},
         core::CoreError::invalid_input("network_hosts granted without any allowed host")},
        {{{Permission::FsReadScoped}, {"h"}, {}},
         core::CoreError::invalid_input("scoped filesystem access granted without any allowed path")},
        {{{Permission::StorageLocal, Permission::NetworkHosts, Permission::StorageLocal}, {"example.org"}, {}},
         std::nullopt},
    };
    for (auto const& c : cases) {
        auto before = registry_text();
        auto granted = registry().set_grant("test", c.grant);
        if (c.want) {
            ASSERT_FALSE(granted.has_value());
            EXPECT_EQ(granted.error(), *c.want);
            // A refused grant leaves the registry text byte for byte as it was.
            EXPECT_EQ(registry_text(), before);
        } else {
            ASSERT_TRUE(is_ok(granted));
            EXPECT_EQ(granted->granted, c.grant);
        }
    }
    // An empty grant clears every permission.
    auto cleared = registry().set_grant("test", {});
    ASSERT_TRUE(is_ok(cleared));
    EXPECT_TRUE(cleared->granted.granted.empty());
    // Enabling keeps the grant; the grant keeps the enabled flag.
    ASSERT_TRUE(is_ok(registry().set_grant("test", {{Permission::StorageLocal}, {}, {}})));
    ASSERT_TRUE(is_ok(registry().set_enabled("test", true)));
    auto found = registry().find_plugin("test").value();
    EXPECT_TRUE(found.enabled);
    EXPECT_EQ(found.granted.granted, std::vector{Permission::StorageLocal});
}

TEST_F(RegistryTest, RemoveDeletesFolderAndEntry) {
    // "keep" is installed beside "test" so the test can check that removal touches only its own
    // entry.
    install();
    install({.id = "keep"});
    core::LogCapture capture;
    ASSERT_TRUE(is_ok(registry().remove_plugin("test")));
    EXPECT_TRUE(capture.contains("plugin uninstalled"));
    EXPECT_FALSE(std::filesystem::exists(plugins_dir() / "test"));
    auto state = registry().load_registry().value();
    EXPECT_FALSE(state.plugins.contains("test"));
    EXPECT_TRUE(state.plugins.contains("keep"));

    // A folder that is gone is not found, and its entry stays.
    std::filesystem::remove_all(plugins_dir() / "keep");
    // With its folder gone, the plug-in is NotFound and its registry entry stays untouched.
    EXPECT_EQ(registry().remove_plugin("keep").error(), core::CoreError::not_found("plugin keep"));
    EXPECT_TRUE(registry().load_registry().value().plugins.contains("keep"));
    // An id that is a relative path is refused as a Plugin error, not looked up.
    EXPECT_EQ(registry().remove_plugin("../x").error().kind, ErrorKind::Plugin);
}
