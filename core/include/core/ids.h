#pragma once
// Identifiers, randomness and clocks.

#include <cstdint>
#include <string>
#include <vector>

#include <core/error.h>

namespace quelvarn::core {

// A random version-4 UUID in lower-case hyphenated form.
std::string uuid_v4();

// Bytes from the operating system's secure random source.
Result<std::vector<std::uint8_t>> secure_random_bytes(std::size_t count);
Result<std::uint64_t> secure_random_u64();

// Seconds since 1970 (negative clocks read as 0).
std::int64_t unix_now();
std::int64_t unix_now_millis();
// Nanoseconds since 1970 as a 128-bit count.
unsigned __int128 unix_now_nanos();

// A request id: 32 lower-case hexadecimal digits, the nanosecond clock with the process id XORed into
// its upper half.
std::string new_request_id();

std::string to_hex(std::uint8_t const* bytes, std::size_t count);
// n as `width` lower-case hexadecimal digits, zero-padded.
std::string hex_padded(std::uint64_t value, int width);

} // namespace quelvarn::core
