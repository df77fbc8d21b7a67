/*
 * Tests the command dispatcher. A small table of test commands covers the three ways a command
 * runs: Sync on the calling thread, Pool as a blocking body handed to background threads, and
 * Handed with an answer callback. make_command_handler wraps that table, and a fixture drives each
 * call through a headless app handle's main loop until its reply arrives. The tests check reply
 * values and error texts, that Pool and Handed replies come once and not during the call, and how
 * missing state is reported. They also check BlockingPool shutdown, ArgReader's typed reads, and
 * that the real command table has unique names whose bodies match their run kind.
 */
#include <atomic>
#include <latch>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include <desktop/commands/dispatcher.h>
#include <desktop/state/app_state.h>
#include <desktop/state/desktop_app.h>
#include <test_support/headless_app_handle.h>

namespace quelvarn::desktop::commands {
namespace {

using core::Json;
using core::OrderedJson;

// A test table exercising each path of the dispatcher; bodies echo or fail on demand.
ArgResult<CommandAnswer> echo_sync(CommandCall& call) {
    auto state = TRY(call.state());
    auto text = TRY(call.args().text("text"));
    return OrderedJson(text + "@" + state->host_api_version);
}

// Reads no state, so it still answers when AppState was never registered.
ArgResult<CommandAnswer> stateless_sync(CommandCall& call) {
    auto text = TRY(call.args().text("text"));
    return OrderedJson(text);
}

// Arguments are read here, on the calling thread, and only the returned body runs later. text is
// captured by value because the lambda outlives args.
ArgResult<BlockingBody> echo_pool(ArgReader const& args) {
    auto text = TRY(args.text("text"));
    return BlockingBody([text](state::AppState&, state::DesktopApp&) -> CommandAnswer {
        if (text == "throw")
            throw std::runtime_error("boom");
        if (text == "throw-other")
            throw 7;
        if (text == "fail")
            return std::unexpected(core::command_error_from(core::CoreError::not_found("nothing here")));
        return OrderedJson(text);
    });
}

// Answers at once on the calling thread (a real one's work answers from its module's threads), fails,
// or throws before or after it has answered.
ArgResult<void> echo_handed(CommandCall& call, AnswerLater answer) {
    // A missing argument returns before answer is called, and the reply is the plain argument
    // failure text.
    auto text = TRY(call.args().text("text"));
    // Throwing before answering is reported as "a command ended unexpectedly: boom".
    if (text == "throw-first")
        throw std::runtime_error("boom");
    if (text == "fail")
        answer(std::unexpected(core::command_error_from(core::CoreError::not_found("nothing here"))));
    else
        answer(OrderedJson(text));
    // Throws after answer has already been called. The expected reply is the first answer
    // ("throw", ok) and nothing more.
    if (text == "throw")
        throw std::runtime_error("boom");
    return {};
}

// Each entry names the command and its run kind, then gives the sync and pool bodies. Handed
// entries add a fifth body and leave both others nullptr.
constexpr CommandEntry kTestTable[] = {
    {"echo", CommandRuns::Sync, echo_sync, nullptr},
    {"stateless", CommandRuns::Sync, stateless_sync, nullptr},
    {"slow", CommandRuns::Pool, nullptr, echo_pool},
    {"later", CommandRuns::Handed, nullptr, nullptr, echo_handed},
};

struct DispatchFixture {
    test::HeadlessAppHandle handle;
    // The handler below holds this same app, so registry changes made through it are seen by every
    // later call.
    std::shared_ptr<state::DesktopApp> app =
        std::make_shared<state::DesktopApp>(handle, state::DesktopApp::Options{4, {}});
    platform::CommandHandler handler = make_command_handler(app, kTestTable);

    // Sync and Pool commands that read AppState fail until this is called. The missing-state test
    // leaves it out on purpose.
    void register_state() {
        auto app_state = std::make_shared<state::AppState>();
        app_state->host_api_version = "0.2.0";
        app->registry().put(app_state);
    }

    // Calls on this thread (the "main" one) and runs the main loop until the reply has come.
    platform::CommandReply call(std::string const& command, Json args) {
        // The reply may be stored during the handler call or only later from the loop. run_until
        // pumps the loop until the callback has stored it.
        std::optional<platform::CommandReply> reply;
        handler(command, std::move(args), [&](platform::CommandReply answer) { reply = std::move(answer); });
        handle.run_until([&] { return reply.has_value(); });
        return *reply;
    }
};

TEST(Dispatcher, AnswersInEachShape) {
    DispatchFixture fixture;
    fixture.register_state();
    struct Case {
        std::string command;
        Json args;
        bool ok;
        OrderedJson value;
    };
    // Argument failures come back as plain strings, while body failures are objects with code and
    // message. Extra arguments such as "extra" are ignored. Names match exactly, so "Echo" and a
    // trailing space are unknown.
    Case const cases[] = {
        {"echo", {{"text", "hi"}, {"extra", 1}}, true, "hi@0.2.0"},
        {"slow", {{"text", "hi"}}, true, "hi"},
        {"slow", {{"text", "fail"}}, false, {{"code", "not_found"}, {"message", "not found: nothing here"}}},
        {"slow",
         {{"text", "throw"}},
         false,
         {{"code", "runtime"},
          {"message", "runtime error: a background task ended unexpectedly: the task failed: boom"}}},
        {"slow",
         {{"text", "throw-other"}},
         false,
         {{"code", "runtime"},
          {"message", "runtime error: a background task ended unexpectedly: the task failed: an unknown exception"}}},
        {"echo", Json::object(), false, "command echo is missing the required argument text"},
        {"slow",
         {{"text", 5}},
         false,
         "invalid argument text for command slow: invalid type: number, expected a string"},
        {"later", {{"text", "hi"}}, true, "hi"},
        {"later", {{"text", "fail"}}, false, {{"code", "not_found"}, {"message", "not found: nothing here"}}},
        {"later",
         {{"text", "throw-first"}},
         false,
         {{"code", "runtime"}, {"message", "runtime error: a command ended unexpectedly: boom"}}},
        {"later", {{"text", "throw"}}, true, "throw"},
        {"later", Json::object(), false, "command later is missing the required argument text"},
        {"Echo", Json::object(), false, "unknown command: Echo"},
        {"echo ", Json::object(), false, "unknown command: echo "},
    };
    // All cases share one fixture and run in order against the same app and state.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        auto reply = fixture.call(c.command, c.args);
        EXPECT_EQ(reply.ok, c.ok);
        EXPECT_EQ(reply.value, c.value);
    }
}

TEST(Dispatcher, PoolAndHandedRepliesComeOnceThroughTheMainLoop) {
    DispatchFixture fixture;
    fixture.register_state();
    for (auto const* command : {"slow", "later"}) {
        SCOPED_TRACE(command);
        int answers = 0;
        // A handed command that throws once it has answered is not answered again.
        fixture.handler(command, {{"text", "throw"}}, [&](platform::CommandReply) { ++answers; });
        // Zero here shows the Pool and Handed replies are not delivered during the handler call
        // itself.
        EXPECT_EQ(answers, 0); // handled at once, answered later on the loop
        fixture.handle.run_until([&] { return answers > 0; });
        // One more run_until pass, so that a duplicate reply would raise answers to 2.
        fixture.handle.run_until([] { return true; });
        EXPECT_EQ(answers, 1);
    }
}

TEST(Dispatcher, MissingStateIsTheFrameworksFailureForSyncAndABackgroundFailureForPool) {
    DispatchFixture fixture;
    // Without register_state, the Sync failure is a plain string naming the missing state type.
    auto sync_reply = fixture.call("echo", {{"text", "hi"}});
    EXPECT_FALSE(sync_reply.ok);
    ASSERT_TRUE(sync_reply.value.is_string());
    EXPECT_NE(sync_reply.value.get<std::string>().find("quelvarn_desktop::state::AppState"), std::string::npos);

    // The Pool body meets the same missing state on a background thread and reports it as a
    // runtime task failure.
    auto pool_reply = fixture.call("slow", {{"text", "hi"}});
    EXPECT_FALSE(pool_reply.ok);
    EXPECT_EQ(pool_reply.value["code"], "runtime");
    EXPECT_TRUE(pool_reply.value["message"].get<std::string>().starts_with(
        "runtime error: a background task ended unexpectedly: "));

    // A command that needs no state still runs.
    EXPECT_TRUE(fixture.call("stateless", {{"text", "hi"}}).ok);
}

TEST(BlockingPool, EndingThePoolLosesQueuedJobsAndWaitsForTheRunningOne) {
    std::latch started(1);
    std::latch release(1);
    std::atomic<bool> first_ended = false;
    std::atomic<bool> lost = false;
    std::atomic<bool> second_ran = false;
    {
        // One worker, so a second job can only queue behind the first.
        BlockingPool pool(1);
        // Each job pairs its work with a callback that takes a description when the job is lost.
        pool.submit({[&] {
                         started.count_down();
                         release.wait();
                         first_ended = true;
                     },
                     [](std::string) {}});
        // Waiting here ensures the first job is running before the second is queued.
        started.wait();
        // The first job is let go only once the pool, ending, has given up the second.
        pool.submit({[&] { second_ran = true; },
                     [&](std::string description) {
                         lost = true;
                         EXPECT_EQ(description, "the task was cancelled before it ran");
                         release.count_down();
                     }});
    }
    EXPECT_TRUE(lost);
    EXPECT_TRUE(first_ended);
    EXPECT_FALSE(second_ran);

    // Once stopped, a job submitted is lost at once.
    BlockingPool stopped(1);
    // After stop, submit calls the lost callback at once instead of queuing the job.
    stopped.stop();
    std::atomic<bool> refused = false;
    stopped.submit({[] {}, [&](std::string) { refused = true; }});
    EXPECT_TRUE(refused);
}

TEST(ArgReader, ReadsEachKindAndRefusesWrongTypes) {
    struct Case {
        char const* kind;
        Json args;
        std::string want; // the value read, dumped, or the failure text
    };
    Case const cases[] = {
        {"text", {{"k", "v"}}, "\"v\""},
        {"text", Json::object(), "command c is missing the required argument k"},
        {"text", {{"k", nullptr}}, "invalid argument k for command c: invalid type: null, expected a string"},
        {"text", Json::array(), "command c is missing the required argument k"},
        {"optional_text", {{"k", nullptr}}, "null"},
        {"optional_text", Json::object(), "null"},
        {"optional_text", {{"k", true}}, "invalid argument k for command c: invalid type: boolean, expected a string"},
        {"flag", {{"k", false}}, "false"},
        {"flag", {{"k", "true"}}, "invalid argument k for command c: invalid type: string, expected a boolean"},
        {"optional_flag", Json::object(), "false"},
        {"optional_flag", {{"k", nullptr}}, "false"},
        {"optional_flag", {{"k", true}}, "true"},
        {"u32", {{"k", 4294967295u}}, "4294967295"},
        {"u32",
         {{"k", 4294967296u}},
         "invalid argument k for command c: invalid value: 4294967296, expected a "
         "non-negative 32-bit integer"},
        {"u32",
         {{"k", -1}},
         "invalid argument k for command c: invalid value: -1, expected a non-negative 32-bit "
         "integer"},
        {"u32",
         {{"k", 1.0}},
         "invalid argument k for command c: invalid type: number, expected a non-negative "
         "32-bit integer"},
        {"u32", {{"k", nullptr}}, "null"},
        {"u64", {{"k", 18446744073709551615u}}, "18446744073709551615"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.args.dump());
        ArgReader reader("c", c.args);
        std::string got;
        // On failure got holds the error text. Otherwise the value read is dumped as JSON, with an
        // empty optional shown as "null".
        auto const take = [&](auto const& result) {
            if (!result) {
                got = result.error().text;
                return;
            }
            // The requires check separates optional results from plain ones at compile time.
            if constexpr (requires { result->has_value(); })
                got = *result ? Json(**result).dump() : "null";
            else
                got = Json(*result).dump();
        };
        std::string_view const kind = c.kind;
        // Any kind not listed falls through to optional_u64.
        if (kind == "text")
            take(reader.text("k"));
        else if (kind == "optional_text")
            take(reader.optional_text("k"));
        else if (kind == "flag")
            take(reader.flag("k"));
        else if (kind == "optional_flag")
            take(reader.optional_flag("k"));
        else if (kind == "u32")
            take(reader.optional_u32("k"));
        else
            take(reader.optional_u64("k"));
        EXPECT_EQ(got, c.want);
    }
}

TEST(CommandTable, HasEachRegisteredNameOnceWithItsBody) {
    std::set<std::string_view> names;
    // Checks the real table: each name appears once, and the body pointer for its run kind is
    // non-null, with Handed as the remaining case.
    for (auto const& entry : command_table()) {
        SCOPED_TRACE(entry.name);
        EXPECT_TRUE(names.insert(entry.name).second);
        EXPECT_TRUE(entry.runs == CommandRuns::Sync   ? entry.sync != nullptr
                    : entry.runs == CommandRuns::Pool ? entry.pool != nullptr
                                                      : entry.handed != nullptr);
    }
}

} // namespace
} // namespace quelvarn::desktop::commands
