#pragma once
// A data folder with a restored registry, and helpers that install test packages into it.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <core/fd.h>
#include <plugins/install.h>
#include <plugins/registry.h>
#include <test_support/plugin_package.h>
#include <test_support/temp_dir.h>

namespace quelvarn::test {

// The names in a plugins folder, sorted, without the registry's lock file, which stays once made.
inline std::vector<std::string> names_in(std::filesystem::path const& dir) {
    std::vector<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().filename() != plugins::kRegistryLockFileName)
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace quelvarn::test

namespace quelvarn::plugins {

class RegistryFixture : public ::testing::Test {
protected:
    std::filesystem::path plugins_dir() const { return m_dir / "plugins"; }
    std::filesystem::path package_dir(std::string const& name) const { return m_dir / "packages" / name; }
    std::filesystem::path registry_file() const { return plugins_dir() / "registry.json"; }

    PluginRegistry& registry() {
        if (!m_registry)
            m_registry.emplace(restore_plugins_for_cli(plugins_dir()).value());
        return *m_registry;
    }

    // Writes a wasm package with the empty module and installs it.
    InstalledPlugin install(test::ManifestSpec const& spec = {}) {
        auto source = package_dir(spec.id + "-" + spec.version);
        test::PluginPackageWriter::wasm_package(source, spec);
        auto installed = install_plugin_package(registry(), source);
        EXPECT_TRUE(is_ok(installed));
        return installed.value_or(InstalledPlugin{});
    }

    std::string registry_text() const { return test::read_text_file(registry_file()); }

    test::TempDir m_dir;
    std::optional<PluginRegistry> m_registry;
};

} // namespace quelvarn::plugins
