#pragma once
// Generated text for fixtures: repeated pieces and reproducible random bytes.

#include <cstddef>
#include <random>
#include <string>
#include <string_view>

namespace quelvarn::test {

inline std::string repeat(std::string_view piece, std::size_t count) {
    std::string text;
    text.reserve(piece.size() * count);
    for (std::size_t index = 0; index < count; ++index)
        text += piece;
    return text;
}

// The same bytes for the same seed on every run.
inline std::string random_bytes(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(count, '\0');
    for (auto& byte : bytes)
        byte = static_cast<char>(random());
    return bytes;
}

} // namespace quelvarn::test
