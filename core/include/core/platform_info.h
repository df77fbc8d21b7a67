#pragma once
// Facts about this build and the running executable.

#include <filesystem>
#include <string_view>

#include <core/error.h>

namespace quelvarn::core {

std::string_view product_version(); // "1.1.0-beta.4"
std::string_view target_os();       // "linux"
std::string_view target_arch();     // "x86_64"

// The application's resource folder: <folder of the executable>/../share/quelvarn.
std::filesystem::path resource_dir_for(std::filesystem::path const& executable);

} // namespace quelvarn::core
