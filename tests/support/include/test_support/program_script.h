#pragma once
// Small shell programs for tests that start companion programs: a script of any body, and a wrapper
// that notes every start of a program before it runs it.

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace quelvarn::test {

// "#!/bin/sh" and `body`, executable by its owner.
void write_script(std::filesystem::path const& path, std::string_view body);

// A script that appends its first argument as one line to `log`, then runs `program` with all its
// arguments in its place.
void write_logging_wrapper(std::filesystem::path const& wrapper, std::filesystem::path const& log,
                           std::filesystem::path const& program);

// The number of lines in a file; 0 when it does not exist.
std::size_t count_lines(std::filesystem::path const& path);

} // namespace quelvarn::test
