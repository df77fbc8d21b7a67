#pragma once
// Paths of the programs the llama tests start, and small waiting helpers.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <llama/binary.h>

namespace quelvarn::llama::test {

inline std::filesystem::path fake_server() {
    return QUELVARN_FAKE_LLAMA_SERVER;
}
inline std::filesystem::path test_host() {
    return QUELVARN_TEST_HOST;
}

// The real llama-server that scripts/build-llama-server installs into the build tree.
inline std::filesystem::path real_server() {
    if (char const* named = std::getenv("QUELVARN_TEST_LLAMA_SERVER"))
        return named;
    return std::filesystem::path(QUELVARN_BUILD_ROOT) / "apps" / "lib" / "Quelvarn" / "llama.cpp" / "llama-server";
}

// The llama.cpp vocabulary file that script keeps in the cache.
inline std::filesystem::path vocabulary() {
    if (char const* named = std::getenv("QUELVARN_TEST_LLAMA_VOCAB"))
        return named;
    char const* cache = std::getenv("XDG_CACHE_HOME");
    char const* home = std::getenv("HOME");
    auto root = cache && *cache == '/' ? std::filesystem::path(cache)
                                       : std::filesystem::path(home ? home : "/nonexistent") / ".cache";
    return root / "quelvarn" / "llama.cpp" / "ggml-vocab-llama-spm.gguf";
}

// Polls until `done` holds or the time is up; answers the last result.
inline bool eventually(std::function<bool()> const& done, std::chrono::milliseconds limit) {
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace quelvarn::llama::test

#define SKIP_WITHOUT_REAL_SERVER()                                                                                     \
    if (!::quelvarn::llama::is_executable_file(::quelvarn::llama::test::real_server()))                                \
    GTEST_SKIP() << "llama-server is not built (scripts/build-llama-server)"
