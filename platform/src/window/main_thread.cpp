/*
 * Runs tasks on the GTK main thread through GLib idle sources on the default context, and records
 * which thread that is. post_to_main heap-copies each task into a source at default priority;
 * run_task calls it once and logs any exception, and delete_task frees the copy. on_main_thread is
 * meaningful only after mark_main_thread has run on the main thread.
 */
#include "main_thread.h"

#include <exception>
#include <thread>

#include <glib.h>

#include <core/log.h>

#include "log_targets.h"

namespace quelvarn::platform {

namespace {
// Default-constructed, this id matches no thread, so on_main_thread is false everywhere until
// mark_main_thread sets it.
std::thread::id g_main_thread_id;

gboolean run_task(gpointer data) {
    auto* task = static_cast<std::function<void()>*>(data);
    try {
        (*task)();
    } catch (std::exception const& error) {
        core::log_error(kMainThreadLog, "a main-thread task failed", {{"error", error.what()}});
    } catch (...) {
        core::log_error(kMainThreadLog, "a main-thread task failed");
    }
    // Removing the source makes each posted task run exactly once.
    return G_SOURCE_REMOVE;
}

void delete_task(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}
} // namespace

void post_to_main(std::function<void()> task) {
    // The source owns the task; GLib frees it after the run or when the loop is torn down.
    auto* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_task, new std::function<void()>(std::move(task)), delete_task);
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

void mark_main_thread() {
    g_main_thread_id = std::this_thread::get_id();
}

bool on_main_thread() {
    return std::this_thread::get_id() == g_main_thread_id;
}

} // namespace quelvarn::platform
