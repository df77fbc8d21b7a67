#include <core/thread.h>

#include <pthread.h>

#include <core/log.h>

namespace quelvarn::core {

namespace {
thread_local std::string t_thread_name;
}

std::string const& current_thread_name() {
    return t_thread_name;
}

std::string os_thread_name(std::string_view full_name) {
    return std::string(full_name.substr(0, 15));
}

void set_current_thread_name(std::string name) {
    pthread_setname_np(pthread_self(), os_thread_name(name).c_str());
    t_thread_name = std::move(name);
}

Result<std::thread> spawn_named(std::string name, std::function<void()> body) {
    try {
        return std::thread([name = std::move(name), body = std::move(body)]() mutable {
            set_current_thread_name(name);
            try {
                body();
            } catch (std::exception const& error) {
                log_error("quelvarn_core::thread", "a thread ended by an exception",
                          {{"thread", name}, {"error", error.what()}});
            } catch (...) {
                log_error("quelvarn_core::thread", "a thread ended by an exception", {{"thread", name}});
            }
        });
    } catch (std::system_error const& error) {
        return fail(core_error_from_io(error.code()));
    }
}

namespace {
struct StackThreadArgs {
    std::function<void()> body;
};

void* stack_thread_main(void* raw) {
    auto* args = static_cast<StackThreadArgs*>(raw);
    args->body();
    return nullptr;
}
} // namespace

Status run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> body) {
    pthread_attr_t attributes;
    if (int error = pthread_attr_init(&attributes); error != 0)
        return fail(core_error_from_io(error));
    pthread_attr_setstacksize(&attributes, stack_bytes);
    StackThreadArgs args{std::move(body)};
    pthread_t thread;
    int error = pthread_create(&thread, &attributes, stack_thread_main, &args);
    pthread_attr_destroy(&attributes);
    if (error != 0)
        return fail(core_error_from_io(error));
    pthread_join(thread, nullptr);
    return {};
}

} // namespace quelvarn::core
