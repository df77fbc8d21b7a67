#pragma once
// Failures that several parts of the runtime report with one text.

#include <core/error.h>

namespace quelvarn::llama {

// A release of the model raised the unload counter while a load was under way.
inline core::CoreError loading_stopped() {
    return core::CoreError::runtime("model loading was stopped");
}

inline core::CoreError lock_poisoned() {
    return core::CoreError::runtime("the runtime lock is poisoned");
}

} // namespace quelvarn::llama
