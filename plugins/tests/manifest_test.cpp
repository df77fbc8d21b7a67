/*
 * Tests manifest parsing and validation, path-component checks, host API compatibility and the
 * JSON form of an installed plugin. parse_manifest reports every failure as a plugin-kind error. A
 * manifest that does not read gets reason "invalid_manifest", and a value refused after reading
 * gets "manifest_value" plus the offending key as "field". read_manifest applies the same rules to
 * a package folder and adds the missing-file and size cases.
 */
#include <plugins/manifest.h>
#include <plugins/plugin_json.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <test_support/plugin_package.h>
#include <test_support/temp_dir.h>

using namespace quelvarn;
using namespace quelvarn::plugins;
using core::CoreError;
using core::ErrorKind;

namespace {

// The default id uses a dot, a dash, a digit and an underscore, so the id rule accepts each of
// them.
std::string minimal_skill(std::string_view id = "my.plugin-1_x") {
    return fmt::format(R"({{"id":"{}","name":"N","version":"1.0.0","host_api":"^0.2","kind":"skill",)"
                       R"("capabilities":[{{"id":"a","title":"A"}}]}})",
                       id);
}

} // namespace

// Only the required keys are present, so every optional field must read as absent or empty and the
// capability has no entry.
TEST(Manifest, MinimalSkillReadsEveryOtherFieldAsAbsent) {
    auto manifest = parse_manifest(minimal_skill());
    ASSERT_TRUE(is_ok(manifest));
    EXPECT_EQ(manifest->kind, PluginKind::Skill);
    EXPECT_FALSE(manifest->entrypoint || manifest->description || manifest->sha256 || manifest->model_requirement);
    EXPECT_TRUE(manifest->permissions.empty());
    ASSERT_EQ(manifest->capabilities.size(), 1u);
    EXPECT_FALSE(manifest->capabilities[0].entry.has_value());
}

// Names keep their spaces, a null description reads as absent, and unknown keys are ignored.
// Capability ids "a" and "a " count as distinct, and the declared sha256 is kept unnormalised.
TEST(Manifest, FullManifestKeepsFieldsAsWritten) {
    auto manifest = parse_manifest(R"({"id":"t","name":"  Spaced  ","version":"1.0.0-beta.1","host_api":"0.2",
        "kind":"wasm","description":null,"author":"me","entrypoint":"bin/m.wasm","unknown":[1],
        "permissions":["storage_local","ai_inference"],
        "capabilities":[{"id":"a","title":"A","entry":"run_a"},{"id":"a ","title":"B"}],
        "model_requirement":{"min_context_length":4096,"preferred_model_ids":["x"]},"sha256":"AB"})");
    ASSERT_TRUE(is_ok(manifest));
    EXPECT_EQ(manifest->name, "  Spaced  ");
    EXPECT_EQ(manifest->author, "me");
    EXPECT_FALSE(manifest->description.has_value());
    EXPECT_EQ(manifest->permissions, (std::vector{Permission::StorageLocal, Permission::AiInference}));
    EXPECT_EQ(manifest->capabilities[0].entry, "run_a");
    EXPECT_EQ(manifest->model_requirement->min_context_length, 4096u);
    EXPECT_FALSE(manifest->model_requirement->min_memory_bytes.has_value());
    EXPECT_EQ(manifest->sha256, "AB");
}

// Reading failures (bad JSON, a truncated text, wrong-case enum values, duplicate keys, a missing
// name, trailing text) come before value checks. The value checks then run in the order of the
// cases: id, name, version, host_api, entrypoint, capabilities.
TEST(Manifest, ChecksInOrderWithTheirTexts) {
    struct Case {
        std::string text;
        std::string_view want;  // the failure text begins with this
        std::string_view field; // the manifest key a value refused after reading names, for the page
    };
    // Wraps the common keys around the given kind and capability text, so each case varies one
    // thing.
    auto with = [](std::string_view id, std::string_view rest) {
        return fmt::format(R"({{"id":"{}","name":"N","version":"1.0.0","host_api":"^0.2",{}}})", id, rest);
    };
    std::string const caps = R"("capabilities":[{"id":"a","title":"A"}])";
    Case const cases[] = {
        {"not json", "invalid manifest: "},
        {minimal_skill().substr(0, 30), "invalid manifest: "},
        {with("t", R"("kind":"WASM",)" + caps), "invalid manifest: "},
        {with("t", R"("kind":"skill","permissions":["AI_INFERENCE"],)" + caps), "invalid manifest: "},
        {with("t", R"("kind":"skill","kind":"skill",)" + caps), "invalid manifest: "},
        {R"({"id":"t","version":"1.0.0","host_api":"^0.2","kind":"skill"})", "invalid manifest: "},
        {minimal_skill() + " []", "invalid manifest: "},
        {minimal_skill(".hidden"), "plugin id: invalid input: unsafe path component: .hidden", "id"},
        {minimal_skill("a/b"), "plugin id: invalid input: path separator in component: a/b", "id"},
        {minimal_skill(std::string(129, 'a')), "plugin id: invalid input: path component too long", "id"},
        {minimal_skill("a b"), "plugin id may only contain letters, digits, '-', '_' and '.': a b", "id"},
        {minimal_skill("d\xc3\xa9"), "plugin id may only contain letters, digits", "id"},
        {R"({"id":"t","name":"   ","version":"1.0.0","host_api":"^0.2","kind":"skill",)" + caps + "}",
         "plugin name must not be empty", "name"},
        {R"({"id":"t","name":"N","version":"1.0","host_api":"^0.2","kind":"skill",)" + caps + "}",
         "plugin version: ", "version"},
        {R"({"id":"t","name":"N","version":"1.0.0","host_api":"nope","kind":"skill",)" + caps + "}",
         "host_api range: ", "host_api"},
        {with("t", R"("kind":"wasm",)" + caps), "wasm plugins must declare an entrypoint", "entrypoint"},
        {with("t", R"("kind":"wasm","entrypoint":"",)" + caps), "wasm plugins must declare an entrypoint",
         "entrypoint"},
        {with("t", R"("kind":"skill","capabilities":[])"), "plugin must declare at least one capability",
         "capabilities"},
        {with("t", R"("kind":"skill")"), "plugin must declare at least one capability", "capabilities"},
        {with("t", R"("kind":"skill","capabilities":[{"id":" ","title":"A"}])"), "capability id must not be empty",
         "capabilities"},
        {with("t", R"("kind":"skill","capabilities":[{"id":"a","title":"A"},{"id":"a","title":"B"}])"),
         "duplicate capability id: a", "capabilities"},
    };
    // Each case must fail with a plugin-kind error whose text starts with the expected words.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto manifest = parse_manifest(c.text);
        ASSERT_FALSE(manifest.has_value());
        EXPECT_EQ(manifest.error().kind, ErrorKind::Plugin);
        EXPECT_TRUE(manifest.error().text.starts_with(c.want)) << manifest.error().text;
        // The page words a manifest that does not read by its reason, a refused value by the key too.
        auto const want_fields = c.field.empty() ? core::ErrorFields{{"reason", std::string("invalid_manifest")}}
                                                 : core::ErrorFields{{"reason", std::string("manifest_value")},
                                                                     {"field", std::string(c.field)}};
        // The fields must match exactly, so a value refusal carries the key and a reading failure
        // carries only the reason.
        EXPECT_EQ(manifest.error().fields, want_fields);
    }
    // 128 characters is the longest id accepted; the 129-character case above is refused.
    EXPECT_TRUE(is_ok(parse_manifest(minimal_skill(std::string(128, 'a')))));
}

// A missing manifest, or a folder in its place, gives reason "manifest_missing". Undecodable bytes
// give an Io-kind error with reason "invalid_manifest". A manifest one byte over kMaxManifestBytes
// is refused with the limit in its text.
TEST(Manifest, ReadingFromAPackageFolder) {
    test::TempDir dir;
    auto missing = read_manifest(dir.path());
    ASSERT_FALSE(missing.has_value());
    auto const not_a_package =
        CoreError::plugin("package is missing quelvarn-plugin.json").with("reason", std::string("manifest_missing"));
    EXPECT_EQ(missing.error(), not_a_package);

    std::filesystem::create_directories(dir / "as-folder" / "quelvarn-plugin.json");
    EXPECT_EQ(read_manifest(dir / "as-folder").error(), not_a_package);

    test::PluginPackageWriter(dir / "latin1").manifest_text("{\"id\":\"\xe9\"}");
    EXPECT_EQ(read_manifest(dir / "latin1").error().kind, ErrorKind::Io);
    EXPECT_EQ(read_manifest(dir / "latin1").error().fields,
              (core::ErrorFields{{"reason", std::string("invalid_manifest")}}));

    test::PluginPackageWriter(dir / "huge").manifest_text(std::string(kMaxManifestBytes + 1, ' '));
    EXPECT_EQ(read_manifest(dir / "huge").error().text, "invalid manifest: the file is larger than 1048576 bytes");
    EXPECT_EQ(read_manifest(dir / "huge").error().fields,
              (core::ErrorFields{{"reason", std::string("invalid_manifest")}}));

    test::PluginPackageWriter(dir / "good").manifest_text(minimal_skill());
    EXPECT_TRUE(is_ok(read_manifest(dir / "good")));
}

// check_path_component returns an accepted component unchanged. It refuses empty names, names over
// 128 characters, leading-dot names and any separator, with a NUL byte treated as one, always with
// kind InvalidInput. Spaces are allowed.
TEST(PathComponent, Rules) {
    struct Case {
        std::string component;
        std::string_view want; // empty: accepted
    };
    Case const cases[] = {
        {"", "empty path component"},
        {std::string(129, 'a'), "path component too long"},
        {".", "unsafe path component: ."},
        {"..", "unsafe path component: .."},
        {".git", "unsafe path component: .git"},
        {"a/b", "path separator in component: a/b"},
        {"a\\b", "path separator in component: a\\b"},
        {std::string("a\0b", 3), "path separator in component: "},
        {std::string(128, 'a'), ""},
        {"module.wasm", ""},
        {"a b", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.component);
        auto checked = check_path_component(c.component);
        if (c.want.empty()) {
            EXPECT_EQ(checked.value(), c.component);
        } else {
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error().kind, ErrorKind::InvalidInput);
            EXPECT_TRUE(checked.error().text.starts_with(c.want)) << checked.error().text;
        }
    }
}

// The first argument is the host version and the second the requirement. A malformed requirement
// fails with "version requirement: ", and a host version that does not parse fails with "host api:
// ".
TEST(HostApi, CompatibilityAndItsFailures) {
    EXPECT_TRUE(host_api_compatible("0.2.0", "^0.2").value());
    EXPECT_FALSE(host_api_compatible("0.2.0", "0.3").value());
    auto bad_requirement = host_api_compatible("0.2.0", "0.2.0.1");
    ASSERT_FALSE(bad_requirement.has_value());
    EXPECT_EQ(bad_requirement.error().kind, ErrorKind::InvalidInput);
    EXPECT_TRUE(bad_requirement.error().text.starts_with("version requirement: "));
    EXPECT_TRUE(host_api_compatible("0.2", "*").error().text.starts_with("host api: "));
}

// Fixes the exact key order and shape of an installed plugin's JSON. Absent optionals are written
// as null and empty lists as [], and model_requirement is written with nulls even when the
// manifest had none.
TEST(InstalledPluginJson, EveryKeyInOrder) {
    InstalledPlugin plugin;
    plugin.manifest = parse_manifest(minimal_skill("t")).value();
    plugin.granted.granted = {Permission::StorageLocal};
    plugin.installed_at = 5;
    plugin.path = "/data/plugins/t";
    plugin.compatible = true;
    EXPECT_EQ(
        core::dump_compact(installed_plugin_json(plugin)),
        R"({"manifest":{"id":"t","name":"N","version":"1.0.0","host_api":"^0.2","kind":"skill",)"
        R"("description":null,"author":null,"license":null,"homepage":null,"entrypoint":null,"permissions":[],)"
        R"("capabilities":[{"id":"a","title":"A","description":null,"entry":null}],)"
        R"("model_requirement":{"min_context_length":null,"min_memory_bytes":null,"preferred_model_ids":[]},)"
        R"("sha256":null},"enabled":false,"granted":{"granted":["storage_local"],"allowed_hosts":[],)"
        R"("allowed_paths":[]},"installed_at":5,"path":"/data/plugins/t","compatible":true,"entry_sha256":null})");
}
