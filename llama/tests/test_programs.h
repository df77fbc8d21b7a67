#pragma once
// Paths of the programs the llama tests start, and small waiting helpers.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <llama/binary.h>
#include <test_support/real_llama.h>

namespace quelvarn::llama::test {

inline std::filesystem::path fake_server() {
    return QUELVARN_FAKE_LLAMA_SERVER;
}
inline std::filesystem::path test_host() {
    return QUELVARN_TEST_HOST;
}

inline std::filesystem::path real_server() {
    return quelvarn::test::real_llama_server(QUELVARN_BUILD_ROOT);
}
inline std::filesystem::path vocabulary() {
    return quelvarn::test::real_llama_vocabulary();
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
