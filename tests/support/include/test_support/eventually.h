#pragma once
// Waiting in tests for something another thread or process brings about.

#include <chrono>
#include <functional>
#include <thread>

namespace quelvarn::test {

// How long a test waits for what takes moments on an idle machine (a thread's step, a child's start
// or end, a stand-in's answer): enough for a loaded machine of two processors running the sanitizer
// build. Only a failing run reaches it.
inline constexpr std::chrono::seconds kPatience{60};

// Polls every 20 ms until `done` holds or the time is up; answers the last result.
inline bool eventually(std::function<bool()> const& done, std::chrono::milliseconds limit) {
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace quelvarn::test
