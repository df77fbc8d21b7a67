#pragma once
// The desktop's test plug-in package (manifest and module built by wat2wasm) copied into a folder.

#include <filesystem>

#include "test_paths.h"

namespace quelvarn::desktop::plugin_fixture {

inline std::filesystem::path write_test_plugin_package(std::filesystem::path const& folder) {
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(QUELVARN_DESKTOP_TEST_PLUGIN_MANIFEST, folder / "quelvarn-plugin.json",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(QUELVARN_DESKTOP_TEST_PLUGIN_MODULE, folder / "test.wasm",
                               std::filesystem::copy_options::overwrite_existing);
    return folder;
}

} // namespace quelvarn::desktop::plugin_fixture
