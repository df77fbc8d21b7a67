#pragma once
// SHA-256 of bytes in memory or of a file, for fixtures that must match a published digest.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quelvarn::test {

// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
// The same of a file's bytes, read in pieces (files of any size); none when it cannot be read.
std::optional<std::string> sha256_file_hex(std::filesystem::path const& path);

} // namespace quelvarn::test
