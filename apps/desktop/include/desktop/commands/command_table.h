#pragma once
// The command table: every command the page may call, by exact name, with how it runs. A synchronous
// command answers inside the dispatcher on the calling (main) thread; a pool command reads its
// arguments and runs its body on the blocking pool, and its answer is posted back to the main thread;
// a handed command hands its work to a module's own threads, which answer through a callback that
// posts the answer to the main thread.

#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include <core/error.h>
#include <core/json.h>

#include <desktop/commands/command_args.h>

namespace quelvarn::desktop::state {
struct AppState;
class DesktopApp;
} // namespace quelvarn::desktop::state

namespace quelvarn::desktop::commands {

// A command's own outcome: its JSON result (null when there is nothing to return) or its failure.
using CommandAnswer = std::expected<core::OrderedJson, core::CommandError>;

// What a synchronous command gets: the application, its name and its arguments.
class CommandCall {
public:
    CommandCall(state::DesktopApp& app, std::string_view command, core::Json const& args)
        : m_app(app)
        , m_args(command, args) {}

    state::DesktopApp& app() { return m_app; }
    ArgReader const& args() const { return m_args; }
    // The registered AppState, or the framework's failure naming the argument `state` and the command.
    ArgResult<std::shared_ptr<state::AppState>> state() const;

private:
    state::DesktopApp& m_app;
    ArgReader m_args;
};

// Synchronous: obtains what it needs (AppState first, then the arguments in table order) and answers.
using SyncCommand = ArgResult<CommandAnswer> (*)(CommandCall& call);

// A pool command's body, holding its argument values; it runs on the blocking pool once AppState is found.
using BlockingBody = std::function<CommandAnswer(state::AppState& state, state::DesktopApp& app)>;
// Reads the arguments in table order (on the pool) and returns the body that will use them.
using PoolCommand = ArgResult<BlockingBody> (*)(ArgReader const& args);

// What a handed command's work answers through: once, from any thread.
using AnswerLater = std::function<void(CommandAnswer)>;
// Handed: on the main thread, obtains what it needs (AppState first, then the arguments in table
// order) and starts the work without waiting for it; a failure to obtain them is answered at once.
using HandedCommand = ArgResult<void> (*)(CommandCall& call, AnswerLater answer);

enum class CommandRuns { Sync, Pool, Handed };

struct CommandEntry {
    std::string_view name;
    CommandRuns runs;
    SyncCommand sync = nullptr;     // set when runs is Sync
    PoolCommand pool = nullptr;     // set when runs is Pool
    HandedCommand handed = nullptr; // set when runs is Handed
};

// The application's commands. A name that is not listed is an unknown command.
std::span<CommandEntry const> command_table();

// Exact match: same length, same bytes; no trimming, no case folding.
CommandEntry const* find_command(std::span<CommandEntry const> table, std::string_view name);

// Turns a body's Result into an answer: the value written by `to_json`, or the error's CommandError.
template <typename T, typename ToJson> CommandAnswer answer_from(core::Result<T> result, ToJson&& to_json) {
    if (!result)
        return std::unexpected(core::command_error_from(std::move(result).error()));
    return to_json(*result);
}
inline CommandAnswer answer_from(core::Status const& result) {
    if (!result)
        return std::unexpected(core::command_error_from(result.error()));
    return core::OrderedJson(nullptr);
}

} // namespace quelvarn::desktop::commands
