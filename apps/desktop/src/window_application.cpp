#include <desktop/window_application.h>

#include <memory>

#include <desktop/commands/dispatcher.h>
#include <desktop/state/exit_handling.h>
#include <desktop/state/setup.h>

namespace quelvarn::desktop {

namespace {

// Filled by the setup hook, which runs before the page's first command; read on the main thread only.
struct Shared {
    std::optional<InstanceGuard> guard;
    std::shared_ptr<state::DesktopApp> app;
    platform::CommandHandler handler;
};

} // namespace

WindowApplication make_window_application(std::optional<InstanceGuard> guard) {
    auto shared = std::make_shared<Shared>();
    shared->guard = std::move(guard);
    WindowApplication application;
    application.on_setup = [shared](platform::AppHandle& handle) {
        shared->app = std::make_shared<state::DesktopApp>(handle, state::DesktopApp::Options{});
        shared->handler = commands::make_command_handler(shared->app);
        state::SetupOptions options;
        options.instance_guard = std::move(shared->guard);
        if (!state::setup_app(*shared->app, std::move(options)))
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
            state::on_exit(*shared->app);
    };
    return application;
}

} // namespace quelvarn::desktop
