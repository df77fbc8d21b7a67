#pragma once
// Failures that several parts of the runtime report with one text.

#include <core/error.h>

namespace quelvarn::llama {

// A release of the model raised the unload counter while a load was under way.
inline core::CoreError loading_stopped() {
    return core::CoreError::runtime("model loading was stopped");
}

// Why a model's server gave up, as the "reason" field beside the failure's English text, so that the page
// can word it in the user's language; the server's own output stays in the text.
namespace server_reason {
inline constexpr char const* kExitedWhileLoading = "exited_while_loading"; // the server ended before it served
inline constexpr char const* kLoadTimeLimit = "load_time_limit";           // it did not serve in time ("seconds")
inline constexpr char const* kExited = "exited";                           // it ended while the model was loaded
} // namespace server_reason

inline core::CoreError lock_poisoned() {
    return core::CoreError::runtime("the runtime lock is poisoned");
}

} // namespace quelvarn::llama
