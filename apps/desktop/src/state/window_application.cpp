#include <desktop/state/window_application.h>

#include <memory>

#include <desktop/commands/dispatcher.h>
#include <desktop/state/exit_handling.h>
#include <desktop/state/setup.h>

namespace quelvarn::desktop::state {

namespace {

// Filled by the setup hook, which runs before the page's first command; read on the main thread only.
struct Shared {
    std::optional<InstanceGuard> guard;
    std::shared_ptr<DesktopApp> app;
    platform::CommandHandler handler;
};

} // namespace

WindowApplication make_window_application(std::optional<InstanceGuard> guard) {
    auto shared = std::make_shared<Shared>();
    shared->guard = std::move(guard);
    WindowApplication application;
    application.on_setup = [shared](platform::AppHandle& handle) {
        shared->app = std::make_shared<DesktopApp>(handle, DesktopApp::Options{});
        shared->handler = commands::make_command_handler(shared->app);
        SetupOptions options;
        options.instance_guard = std::move(shared->guard);
        if (!setup_app(*shared->app, std::move(options)))
            handle.request_exit(1);
    };
    application.commands = [shared](std::string const& command, nlohmann::json args, platform::ReplyFn reply) {
        if (!shared->handler) {
            reply(commands::reply_for(commands::unregistered_state(command)));
            return;
        }
        shared->handler(command, std::move(args), std::move(reply));
    };
    application.on_exit = [shared] {
        if (shared->app)
            on_exit(*shared->app);
    };
    return application;
}

} // namespace quelvarn::desktop::state
