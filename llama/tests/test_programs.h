#pragma once
// Paths of the programs the llama tests start, and small waiting helpers.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace quelvarn::llama::test {

inline std::filesystem::path fake_server() {
    return QUELVARN_FAKE_LLAMA_SERVER;
}
inline std::filesystem::path test_host() {
    return QUELVARN_TEST_HOST;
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
