#pragma once
// The page's one door into the back end: finds the command by its exact name and answers the call
// once, with a result, a CommandError or the framework's failure text.

#include <memory>
#include <span>
#include <string>

#include <core/json.h>
#include <platform/app_handle.h>

#include <desktop/commands/command_table.h>

namespace quelvarn::desktop::commands {

// Call on the main thread. Returns false, answering nothing, when the name is not in `table`.
// Synchronous commands have answered when it returns; pool and handed commands answer later, from the
// main thread (through the handle's post_to_main). `app` is kept alive by the pool jobs that use it;
// the work of a handed command belongs to its module, which keeps what it uses.
bool invoke_handler(std::shared_ptr<state::DesktopApp> const& app, std::span<CommandEntry const> table,
                    std::string const& command, core::Json const& args, platform::ReplyFn const& reply);

// The handler the window (or the harness) calls for every page command; unknown names are answered
// with the framework's unknown-command failure.
platform::CommandHandler make_command_handler(std::shared_ptr<state::DesktopApp> app,
                                              std::span<CommandEntry const> table = command_table());

// The failure of a pool body that threw or was never run: kind runtime, code "runtime".
core::CommandError background_task_failure(std::string_view description);

// The reply a command answer or a framework failure travels as.
platform::CommandReply reply_for(CommandAnswer const& answer);
platform::CommandReply reply_for(FrameworkFailure const& failure);

} // namespace quelvarn::desktop::commands
