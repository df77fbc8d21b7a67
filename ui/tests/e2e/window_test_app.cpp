// The real window over the test page, with a stub command handler, for the end-to-end tests.
//   quelvarn-window-test [--automation] [--safe-rendering] [--exit-in-setup STATUS]
// Built a second time over the shipped page (quelvarn-window-page).
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include <core/error.h>
#include <core/log.h>
#include <core/platform_info.h>
#include <platform_window/window_app.h>
#include <ui/app_context.h>

#ifdef QUELVARN_TEST_REAL_PAGE
#include <ui/page_assets.h>
#else
#include "../test_page_assets.h"
#endif

namespace {

using namespace quelvarn;

// The setup hook fills this in. emit_from_worker dereferences it, so it relies on setup having run
// before that command arrives.
platform::AppHandle* g_handle = nullptr;

// Every branch calls reply exactly once except drop_reply, which lets the page check what happens
// to a call nobody answers.
void handle_command(std::string const& command, nlohmann::json args, platform::ReplyFn reply) {
    if (command == "app_info") {
        // An ordered object keeps the fields in the order they are set here.
        nlohmann::ordered_json info;
        info["name"] = "Quelvarn";
        info["version"] = std::string(core::product_version());
        info["schema_version"] = 3;
        info["target_os"] = std::string(core::target_os());
        // The initial section is sent as JSON null.
        info["initial_section"] = nullptr;
        reply({true, std::move(info)});
        return;
    }
    if (command == "emit_from_worker") {
        // Events may come from any thread; the window delivers them on the main thread, in order.
        auto count = args.value("count", 1);
        // The reply is moved into the detached thread and sent only after the last event is
        // emitted, so the page's reply means every event has been handed over.
        std::thread([count, reply = std::move(reply)] {
            for (int i = 0; i < count; ++i)
                g_handle->emit("test://tick", {{"index", i}});
            reply({true, nullptr});
        }).detach();
        return;
    }
    if (command == "fail") {
        // This failure comes in the CommandError shape, unlike the plain-string reply at the end.
        reply({false, core::command_error_json(core::command_error_from(core::CoreError::not_found("no such thing")))});
        return;
    }
    if (command == "drop_reply")
        return; // the handler loses the call; the page must still get an answer
    // Anything not handled above is answered with a plain string naming the command.
    reply({false, "unknown command " + command});
}

} // namespace

// Logs go to standard output, uncoloured, at info level; the end-to-end tests read the app's log
// for the lines this program writes.
int main(int argc, char** argv) {
    core::install_logging({.filter = core::build_log_filter("info"), .colour = false, .file = std::nullopt});
    platform::WindowOptions options;
    std::optional<int> exit_in_setup;
    // Unknown arguments are ignored. A trailing --exit-in-setup with no value is ignored too, and
    // std::atoi turns a non-numeric status into 0.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--exit-in-setup") == 0 && i + 1 < argc)
            exit_in_setup = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--automation") == 0)
            options.automation = true;
        else if (std::strcmp(argv[i], "--safe-rendering") == 0)
            options.safe_rendering = true;
    }
    platform::WindowHooks hooks;
#ifdef QUELVARN_TEST_REAL_PAGE
    // With QUELVARN_TEST_REAL_PAGE defined, this builds the window over the shipped page assets
    // instead of the test page.
    hooks.generate_context = [] { return ui::generate_context(ui::embedded_page_assets()); };
#else
    hooks.generate_context = [] { return ui::generate_context(ui::test_page_assets()); };
#endif
    hooks.commands = handle_command;
    // A requested exit does not stop the rest of the hook, so the title is still set and "setup
    // ran" still logged.
    hooks.on_setup = [exit_in_setup](platform::AppHandle& handle) {
        g_handle = &handle;
        if (exit_in_setup)
            handle.request_exit(*exit_in_setup);
        if (!handle.set_window_title("Quelvarn " + std::string(core::product_version())))
            core::log_warn("quelvarn_window_test", "could not put the version in the window title");
        core::log_info("quelvarn_window_test", "setup ran");
    };
    // The e2e tests look for this exact line to prove the exit hook ran.
    hooks.on_exit = [] { core::log_info("quelvarn_window_test", "exit handling ran"); };
    return platform::run_window(options, std::move(hooks));
}
