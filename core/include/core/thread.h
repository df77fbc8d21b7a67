#pragma once
// Named threads: the full name is kept for logs; the OS name is cut to the 15 bytes Linux allows.

#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include <core/error.h>

namespace quelvarn::core {

// The name given to the calling thread by spawn_named or set_current_thread_name; "" otherwise.
std::string const& current_thread_name();
void set_current_thread_name(std::string name);

// The OS-level name for a full name: its first 15 bytes.
std::string os_thread_name(std::string_view full_name);

// Starts a thread with a name; an exception escaping `body` is logged and ends only that thread.
Result<std::thread> spawn_named(std::string name, std::function<void()> body);

// Starts a detached thread with the given stack size in bytes and waits for it to finish.
Status run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> body);

} // namespace quelvarn::core
