#pragma once
// The runtime's generation and lifecycle locks: no data, broken once a holder ends by an exception,
// and triable without waiting (the idle unload must never wait for a generation or a load).

#include <variant>

#include <core/poisonable_mutex.h>

namespace quelvarn::llama {

using RuntimeLock = core::PoisonableMutex<std::monostate>;

} // namespace quelvarn::llama
