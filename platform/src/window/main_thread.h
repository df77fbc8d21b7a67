#pragma once
// The GTK main thread's queue. Any thread may post; tasks run in the order they were posted.

#include <functional>

namespace quelvarn::platform {

// Queues `task` on the default main context, even when called from the main thread itself, so
// that tasks from every thread keep one order. An exception from the task is logged.
void post_to_main(std::function<void()> task);

// Marks the calling thread as the GTK main thread.
void mark_main_thread();
bool on_main_thread();

} // namespace quelvarn::platform
