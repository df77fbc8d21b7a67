#pragma once
// Files of random bytes for the transfer benchmarks: made once per run, synced to the disk before any
// timing starts, so their write-back slows neither side of a comparison.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include <unistd.h>

namespace quelvarn::bench {

// `prefix` followed by random bytes, `bytes` in all (at least the prefix); an existing file is kept.
inline std::filesystem::path random_file(std::filesystem::path const& path, std::uint64_t bytes,
                                         std::string const& prefix = {}) {
    if (std::filesystem::exists(path))
        return path;
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) {
        std::perror(path.c_str());
        std::abort();
    }
    std::fwrite(prefix.data(), 1, prefix.size(), out);
    std::string block(1 << 20, '\0');
    std::mt19937_64 random(11);
    for (std::uint64_t left = bytes > prefix.size() ? bytes - prefix.size() : 0; left > 0;) {
        for (std::size_t offset = 0; offset < block.size(); offset += 8) {
            auto value = random();
            std::memcpy(block.data() + offset, &value, 8);
        }
        auto const piece = left < block.size() ? static_cast<std::size_t>(left) : block.size();
        std::fwrite(block.data(), 1, piece, out);
        left -= piece;
    }
    std::fflush(out);
    ::fsync(fileno(out));
    std::fclose(out);
    return path;
}

} // namespace quelvarn::bench
