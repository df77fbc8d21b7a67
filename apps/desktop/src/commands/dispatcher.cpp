#include <desktop/commands/dispatcher.h>

#include <atomic>
#include <exception>

#include <fmt/format.h>

#include <desktop/state/app_state.h>
#include <desktop/state/desktop_app.h>

namespace quelvarn::desktop::commands {

namespace {

using AnswerFn = std::function<void(CommandAnswer)>;

// The text of the exception being handled.
std::string current_exception_text() {
    try {
        throw;
    } catch (std::exception const& error) {
        return error.what();
    } catch (...) {
        return "an unknown exception";
    }
}

// Runs on the pool: finds AppState and runs the body; any escape becomes the background-task failure.
CommandAnswer run_body_guarded(state::DesktopApp& app, BlockingBody const& body) {
    try {
        auto state = app.registry().find<state::AppState>();
        if (!state)
            return std::unexpected(background_task_failure(
                fmt::format("the task failed: state {} is not registered", state::kAppStateTypePath)));
        return body(*state, app);
    } catch (...) {
        return std::unexpected(background_task_failure(fmt::format("the task failed: {}", current_exception_text())));
    }
}

// The one spawning routine of every pool command: reads the arguments on the pool, runs the body
// there, and posts the reply back to the main thread. The job lets go of the application before the
// reply goes out: the last reply may let the main loop end, and the state must then be destroyed by the
// main thread, not by a pool thread while the process exits.
void spawn_pool_command(std::shared_ptr<state::DesktopApp> const& app, CommandEntry const& entry,
                        core::Json const& args, platform::ReplyFn const& reply) {
    // The handle outlives the application object.
    auto* handle = &app->handle();
    auto answer_on_main = [handle, reply](platform::CommandReply answer) {
        handle->post_to_main([reply, answer = std::move(answer)] { reply(answer); });
    };
    BlockingPool::Job job;
    job.work = [app = app, read = entry.pool, name = std::string(entry.name), args, answer_on_main]() mutable {
        auto answer = [&] {
            ArgReader reader(name, args);
            auto body = read(reader);
            if (!body)
                return reply_for(body.error());
            return reply_for(run_body_guarded(*app, *body));
        }();
        app.reset();
        answer_on_main(std::move(answer));
    };
    job.on_lost = [answer_on_main](std::string description) {
        answer_on_main(reply_for(CommandAnswer(std::unexpected(background_task_failure(description)))));
    };
    app->pool().submit(std::move(job));
}

// A command that throws has not answered; the one answer says so.
platform::CommandReply thrown_reply() {
    return reply_for(CommandAnswer(std::unexpected(core::command_error_from(
        core::CoreError::runtime(fmt::format("a command ended unexpectedly: {}", current_exception_text()))))));
}

// Starts a handed command on the main thread; its work answers later, from its own thread, through
// the main thread. The answer holds nothing of the application, so the work never releases it.
void hand_command(state::DesktopApp& app, CommandEntry const& entry, core::Json const& args,
                  platform::ReplyFn const& reply) {
    // The handle outlives the application object.
    auto* handle = &app.handle();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    AnswerLater answer_later = [handle, reply, answered](CommandAnswer answer) {
        if (answered->exchange(true))
            return;
        handle->post_to_main([reply, answer = reply_for(answer)] { reply(answer); });
    };
    CommandCall call(app, entry.name, args);
    try {
        auto handed = entry.handed(call, std::move(answer_later));
        if (!handed && !answered->exchange(true))
            reply(reply_for(handed.error()));
    } catch (...) {
        if (!answered->exchange(true))
            reply(thrown_reply());
    }
}

} // namespace

core::CommandError background_task_failure(std::string_view description) {
    return core::command_error_from(
        core::CoreError::runtime(fmt::format("a background task ended unexpectedly: {}", description)));
}

platform::CommandReply reply_for(CommandAnswer const& answer) {
    if (answer)
        return {true, *answer};
    return {false, core::command_error_json(answer.error())};
}

platform::CommandReply reply_for(FrameworkFailure const& failure) {
    return {false, core::OrderedJson(failure.text)};
}

ArgResult<std::shared_ptr<state::AppState>> CommandCall::state() const {
    auto found = m_app.registry().find<state::AppState>();
    if (!found)
        return std::unexpected(unregistered_state(m_args.command()));
    return found;
}

CommandEntry const* find_command(std::span<CommandEntry const> table, std::string_view name) {
    for (auto const& entry : table)
        if (entry.name == name)
            return &entry;
    return nullptr;
}

bool invoke_handler(std::shared_ptr<state::DesktopApp> const& app, std::span<CommandEntry const> table,
                    std::string const& command, core::Json const& args, platform::ReplyFn const& reply) {
    auto const* entry = find_command(table, command);
    if (!entry)
        return false;
    if (entry->runs == CommandRuns::Pool) {
        spawn_pool_command(app, *entry, args, reply);
        return true;
    }
    if (entry->runs == CommandRuns::Handed) {
        hand_command(*app, *entry, args, reply);
        return true;
    }
    CommandCall call(*app, entry->name, args);
    platform::CommandReply answer;
    try {
        auto outcome = entry->sync(call);
        answer = outcome ? reply_for(*outcome) : reply_for(outcome.error());
    } catch (...) {
        // Synchronous bodies return failures as values; this keeps a stray exception off the main loop.
        answer = thrown_reply();
    }
    reply(std::move(answer));
    return true;
}

platform::CommandHandler make_command_handler(std::shared_ptr<state::DesktopApp> app,
                                              std::span<CommandEntry const> table) {
    return [app = std::move(app), table](std::string const& command, nlohmann::json args, platform::ReplyFn reply) {
        if (!invoke_handler(app, table, command, args, reply))
            reply(reply_for(unknown_command(command)));
    };
}

} // namespace quelvarn::desktop::commands
