#pragma once
// The folder for the files one benchmark run makes: <temporary folder>/quelvarn-<family>-bench-<pid>.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <unistd.h>

namespace quelvarn::bench {

// Made when first asked for.
inline std::filesystem::path scratch_folder(std::string_view family) {
    auto path = std::filesystem::temp_directory_path() /
                ("quelvarn-" + std::string(family) + "-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    return path;
}

// With everything in it; failures are ignored.
inline void remove_scratch_folder(std::string_view family) {
    std::error_code ignored;
    std::filesystem::remove_all(scratch_folder(family), ignored);
}

} // namespace quelvarn::bench
