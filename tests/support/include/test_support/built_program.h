#pragma once
// Where tests find a real companion program that a build script installed beside the build:
// <build>/apps/lib/Quelvarn/<folder>/<file>, unless an environment variable names another file.

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace quelvarn::test {

inline std::filesystem::path installed_in_build(std::filesystem::path const& build_root, char const* variable,
                                                std::string_view folder, std::string_view file) {
    if (char const* named = std::getenv(variable))
        return named;
    return build_root / "apps" / "lib" / "Quelvarn" / folder / file;
}

} // namespace quelvarn::test
