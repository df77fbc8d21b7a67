#pragma once
// SHA-256 of bytes in memory, for fixtures that must match a published digest.

#include <string>
#include <string_view>

namespace quelvarn::test {

// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

} // namespace quelvarn::test
