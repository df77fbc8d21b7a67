#pragma once
// An answer ready to run (chat_answer.cpp): its request and what it streams to and stores in; and how
// chat work that ended unexpectedly fails.

#include <exception>
#include <string_view>

#include <core/error.h>

namespace quelvarn::llama {

struct AnswerJob;

// Streams the answer and stores it, on the thread that runs it, and frees its conversation at the
// end. Nothing is heard before its gate opens; then exactly one final event. Never throws.
void run_answer(AnswerJob& job);

// Runtime "a background task ended unexpectedly: {cause}".
core::CoreError background_failure(std::string_view cause);

// Runs `work`, which answers a Result or Status; an exception it lets out becomes a background failure.
template <typename Work> auto without_exceptions(Work&& work) -> decltype(work()) {
    try {
        return work();
    } catch (std::exception const& error) {
        return core::fail(background_failure(error.what()));
    } catch (...) {
        return core::fail(background_failure("unknown failure"));
    }
}

} // namespace quelvarn::llama
