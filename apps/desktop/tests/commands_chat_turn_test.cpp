// The chat turn commands and the answer machinery, in process, over the scripted stand-in server.
#include <chrono>
#include <cstdlib>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include <core/ids.h>
#include <core/log.h>
#include <core/text.h>
#include <hardware/hardware_profile.h>
#include <llama/backend_check.h>
#include <llama/binary.h>
#include <llama/capabilities.h>
#include <llama/chat_events.h>
#include <llama/chat_turns.h>
#include <llama/runtime.h>
#include <platform/current_exe.h>
#include <storage/messages.h>
#include <test_support/command_harness_client.h>
#include <test_support/eventually.h>
#include <test_support/real_llama.h>

#include <desktop/state/app_state.h>

#include "commands_chat_fixture.h"

namespace quelvarn::desktop::commands {
namespace {

using namespace std::chrono_literals;

using core::Json;
using core::OrderedJson;

// A state whose runtime has the stand-in as its program and, when asked, model "m1" loaded.
struct TurnFixture {
    // Holds the installed models that the runtime's provider reads.
    quelvarn::test::TempDir models;
    // Keeps the script variable set for the fixture's lifetime.
    std::optional<quelvarn::test::ScopedEnv> script;
    // Shared with the ChatFixture, so the commands and the test drive the same runtime.
    std::shared_ptr<llama::InferenceRuntime> runtime;
    // Built in the constructor, after the runtime exists, so that runtime can be passed in.
    std::unique_ptr<chat_fixture::ChatFixture> chat;

    explicit TurnFixture(std::string const& chat_script = "{}", bool load = true,
                         llama::BackendProgram program = {chat_fixture::fake_server(), "llama.cpp b6110-fake"},
                         std::optional<llama::BackendCapabilities> capabilities = std::nullopt) {
        // Set first, so the variable is already in the environment when ensure_model_loaded starts
        // the server.
        script.emplace("QUELVARN_FAKE_LLAMA_SCRIPT", chat_script.c_str());
        auto store = std::make_shared<models::ModelProvider>(models.path());
        llama::ServerTimings timings;
        // A 10 ms health interval keeps the waits while loading short.
        timings.health_interval = std::chrono::milliseconds(10);
        runtime = std::make_shared<llama::InferenceRuntime>(store, quelvarn::test::roomy_machine(), std::move(program),
                                                            std::move(capabilities), timings);
        // Passing a PreparedRuntime makes ChatFixture use this runtime instead of preparing its
        // own.
        chat = std::make_unique<chat_fixture::ChatFixture>(PreparedRuntime{store, runtime});
        if (load) {
            // The model has to be installed before it can be named as the dormant model and
            // loaded.
            install("m1");
            EXPECT_TRUE(is_ok(runtime->set_dormant_model("m1")));
            EXPECT_TRUE(is_ok(runtime->ensure_model_loaded()));
        }
    }

    void install(std::string const& id) { chat_fixture::install_model_header(models.path(), id); }

    std::string conversation(std::string const& title = "New chat") {
        return chat->ok("create_conversation", {{"title", title}})["id"];
    }

    // The ai://chat payloads of one request once its final event is out and its claim released.
    std::vector<OrderedJson> answer_events(std::string const& request_id) {
        std::vector<OrderedJson> events;
        auto const deadline = std::chrono::steady_clock::now() + quelvarn::test::kPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            events = answer_events_now(request_id);
            bool const final =
                !events.empty() && (events.back()["kind"] == "finished" || events.back()["kind"] == "failed");
            if (final && idle())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return events;
    }

    // What has been emitted for a request so far.
    std::vector<OrderedJson> answer_events_now(std::string const& request_id) {
        std::vector<OrderedJson> events;
        for (auto const& event : chat->handle.events())
            if (event.name == "ai://chat" && event.payload["request_id"] == request_id)
                events.push_back(event.payload);
        return events;
    }

    // Counts answers in progress across all conversations, not just one.
    bool idle() { return chat->app_state->chat_turns->answers_in_progress() == 0; }

    // Goes through list_messages, so it shows what the commands return, as "role:content".
    std::vector<std::string> stored(std::string const& conversation_id) {
        std::vector<std::string> texts;
        for (auto const& message : chat->ok("list_messages", {{"conversationId", conversation_id}}))
            texts.push_back(message["role"].get<std::string>() + ":" + message["content"].get<std::string>());
        return texts;
    }
};

// Adds ":text" after the kind when the event has text, e.g. "token:You" or "reasoning:let me
// think".
std::vector<std::string> kinds(std::vector<OrderedJson> const& events) {
    std::vector<std::string> out;
    for (auto const& event : events)
        out.push_back(event["kind"].get<std::string>() +
                      (event.contains("text") ? ":" + event["text"].get<std::string>() : ""));
    return out;
}

TEST(SendMessage, StreamsStoresAndNamesTheConversation) {
    TurnFixture fixture;
    auto id = fixture.conversation();
    std::string const long_text = "  Please tell me about the history of the Roman empire in a few short words  ";
    auto outcome = fixture.chat->ok("send_message", {{"conversationId", id}, {"content", long_text}});
    // The stored question is trimmed.
    EXPECT_EQ(outcome["message"]["content"], std::string(core::trim_white_space(long_text)));
    // The trimmed question becomes the title of a conversation still named "New chat". It is cut
    // to its first 48 characters and given an ellipsis.
    EXPECT_EQ(outcome["conversation"]["title"], "Please tell me about the history of the Roman em\u2026");
    EXPECT_TRUE(outcome["pending_reason"].is_null());
    EXPECT_EQ(outcome["dropped_from_context"], 0);
    std::string const request_id = outcome["request_id"];
    // 32 hex digits, of which the first 16 are the process id, zero-padded. For example, pid 4660
    // gives "0000000000001234".
    EXPECT_TRUE(std::regex_match(request_id, std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(request_id.substr(0, 16), core::hex_padded(static_cast<std::uint64_t>(::getpid()), 16));

    // The stand-in echoes the question word by word after "You said:".
    auto events = fixture.answer_events(request_id);
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(kinds(events)[0], "started");
    EXPECT_EQ(kinds(events)[1], "token:You");
    auto const& finished = events.back();
    ASSERT_EQ(finished["kind"], "finished") << finished.dump();
    // The compact dump checks that kind comes first and conversation_id second.
    EXPECT_EQ(core::dump_compact(finished).substr(0, 30), R"({"kind":"finished","conversati)");
    EXPECT_EQ(finished["conversation_id"], id);
    EXPECT_EQ(finished["stop_reason"], "end_of_turn");
    EXPECT_EQ(finished["message"]["content"], "You said: " + outcome["message"]["content"].get<std::string>());
    EXPECT_EQ(finished["message"]["role"], "assistant");
    EXPECT_GT(finished["stats"]["completion_tokens"].get<std::uint32_t>(), 0u);
    EXPECT_EQ(fixture.stored(id).size(), 2u);

    // A later message keeps the title; a conversation titled at creation is never renamed.
    auto second = fixture.chat->ok("send_message", {{"conversationId", id}, {"content", "More"}});
    // A later message keeps the title the first one set.
    EXPECT_EQ(second["conversation"]["title"], outcome["conversation"]["title"]);
    fixture.answer_events(second["request_id"]);
    auto titled = fixture.conversation("Mine");
    auto third = fixture.chat->ok("send_message", {{"conversationId", titled}, {"content", "Hello"}});
    EXPECT_EQ(third["conversation"]["title"], "Mine");
    fixture.answer_events(third["request_id"]);
}

// The 400 ms pause keeps the first answer running while the second send is tried.
TEST(SendMessage, OneAnswerPerConversation) {
    TurnFixture fixture(R"({"chat": [{"events": [{"content": "Hi"}, {"sleep_ms": 400}, {"content": " there"}]}]})");
    auto id = fixture.conversation();
    auto first = fixture.chat->ok("send_message", {{"conversationId", id}, {"content", "one"}});
    auto busy = fixture.chat->call("send_message", {{"conversationId", id}, {"content", "two"}});
    ASSERT_FALSE(busy.ok);
    EXPECT_EQ(busy.value, (OrderedJson{{"code", "invalid_input"},
                                       {"message", "invalid input: an answer is still being written in this "
                                                   "conversation; stop it or wait for it to finish"}}));
    // Another conversation is not held up.
    auto other = fixture.conversation();
    // A second conversation is accepted while the first still streams.
    auto parallel = fixture.chat->ok("send_message", {{"conversationId", other}, {"content", "three"}});
    fixture.answer_events(first["request_id"]);
    fixture.answer_events(parallel["request_id"]);
    // The refused "two" left nothing stored.
    EXPECT_EQ(fixture.stored(id), (std::vector<std::string>{"user:one", "assistant:Hi there"}));
}

TEST(SendMessage, AnAnswerWhoseQuestionCannotBeStoredIsNeverHeard) {
    // The answer's request goes out while the question is stored; this one would never end by itself.
    TurnFixture fixture(R"({"chat": [{"events": [{"content": "Unheard"}, {"stall": true}]}]})");
    auto id = fixture.conversation();
    // The trigger makes every insert of a user message fail, so storing the question fails after
    // the request has gone out.
    fixture.chat->sql("CREATE TRIGGER refuse_questions BEFORE INSERT ON messages WHEN NEW.role = 'user' "
                      "BEGIN SELECT RAISE(ABORT, 'questions refused'); END");
    auto refused = fixture.chat->call("send_message", {{"conversationId", id}, {"content", "hello"}});
    ASSERT_FALSE(refused.ok);
    // The storage error carries the trigger's RAISE text.
    EXPECT_EQ(refused.value, (OrderedJson{{"code", "storage"}, {"message", "storage error: questions refused"}}));
    // The conversation is free at once; the answer stops itself.
    EXPECT_TRUE(fixture.idle());
    EXPECT_TRUE(quelvarn::test::eventually([&] { return fixture.runtime->generations_in_flight() == 0; },
                                           quelvarn::test::kPatience));
    EXPECT_TRUE(fixture.stored(id).empty());
    // The title stays "New chat": it is not set when the question cannot be stored.
    EXPECT_EQ(fixture.chat->ok("list_conversations")[0]["title"], "New chat");

    // A conversation that does not exist is found out only when the message is stored.
    auto unknown = fixture.chat->call("send_message", {{"conversationId", "gone"}, {"content", "hello"}});
    ASSERT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.value["code"], "not_found");
    EXPECT_TRUE(fixture.idle());
    EXPECT_TRUE(quelvarn::test::eventually([&] { return fixture.runtime->generations_in_flight() == 0; },
                                           quelvarn::test::kPatience));
    for (auto const& event : fixture.chat->handle.events())
        EXPECT_NE(event.name, "ai://chat") << event.payload.dump();
}

TEST(SendMessage, AnswerEndings) {
    // Three scripted answers, used in turn: only white space; reasoning, text, a length finish and
    // usage; and text followed by a crash.
    TurnFixture fixture(R"({"chat": [
        {"events": [{"content": "  \n "}]},
        {"events": [{"reasoning": "let me think"}, {"content": "Answer"}, {"finish_reason": "length"},
                    {"usage": {"prompt_tokens": 7, "completion_tokens": 50}}]},
        {"events": [{"content": "partial"}, {"crash": true}]}]})");
    auto id = fixture.conversation();

    auto blank = fixture.chat->ok("send_message", {{"conversationId", id}, {"content", "q1"}});
    auto events = fixture.answer_events(blank["request_id"]);
    // An answer of only white space ends in a failed event, and nothing is stored for the
    // assistant.
    EXPECT_EQ(events.back(), llama::chat_failed_json(id, blank["request_id"].get<std::string>(), "runtime",
                                                     "the model produced no text"));
    EXPECT_EQ(fixture.stored(id), (std::vector<std::string>{"user:q1"}));

    // The last message is a question, so regenerating removes nothing and asks again, which takes
    // the second script entry.
    auto reasoned = fixture.chat->ok("regenerate_answer", {{"conversationId", id}});
    EXPECT_EQ(reasoned["removed"], 0);
    events = fixture.answer_events(reasoned["request_id"]);
    EXPECT_EQ(kinds(events),
              (std::vector<std::string>{"started", "reasoning:let me think", "token:Answer", "finished"}));
    // A length finish is reported as max_tokens, and the usage's prompt tokens reach the stats.
    EXPECT_EQ(events.back()["stop_reason"], "max_tokens");
    EXPECT_EQ(events.back()["stats"]["prompt_tokens"], 7);
    // The speed may be a number or null here; the cases for null are shown in the next test.
    EXPECT_TRUE(events.back()["tokens_per_second"].is_number() || events.back()["tokens_per_second"].is_null());
    EXPECT_EQ(fixture.stored(id), (std::vector<std::string>{"user:q1", "assistant:Answer"}));

    // The server dies mid-answer: exactly one failed event, nothing half-stored, the slot is free.
    auto crashed = fixture.chat->ok("send_message", {{"conversationId", id}, {"content", "q2"}});
    events = fixture.answer_events(crashed["request_id"]);
    // A crash gives exactly one failed event. The question stays stored, the partial answer does
    // not, and the conversation is free again.
    auto failed = std::count_if(events.begin(), events.end(), [](auto const& e) { return e["kind"] == "failed"; });
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(events.back()["kind"], "failed");
    EXPECT_EQ(events.back()["code"], "runtime");
    EXPECT_TRUE(
        events.back()["message"].get<std::string>().starts_with("runtime error: the stream from the backend broke"))
        << events.back().dump();
    EXPECT_EQ(fixture.stored(id), (std::vector<std::string>{"user:q1", "assistant:Answer", "user:q2"}));
    EXPECT_TRUE(fixture.idle());
}

TEST(ChatFinishedEvent, TokensPerSecond) {
    core::ChatMessage message{"m", "c", core::Role::Assistant, "x", 1, std::nullopt};
    auto speed = [&](llama::GenerationStats stats) {
        return llama::chat_finished_json("c", "r", message, llama::StopReason::EndOfTurn, stats)["tokens_per_second"];
    };
    // The fields are first_token_ms, total_ms, prompt and completion tokens, as the dump below
    // shows. 50 tokens over (2000 − 500) ms is 50/1.5 per second.
    EXPECT_DOUBLE_EQ(speed({500, 2000, 1, 50}).get<double>(), 50 / 1.5);
    // Zero completion tokens give null, and so does zero time between first token and total (700 −
    // 700).
    EXPECT_TRUE(speed({500, 2000, 1, 0}).is_null());
    EXPECT_TRUE(speed({700, 700, 1, 9}).is_null());
    // 4 tokens over (2 − 1) ms gives 4000.0. The dump also fixes the full key order of a finished
    // event.
    EXPECT_EQ(
        core::dump_compact(llama::chat_finished_json("c", "r", message, llama::StopReason::StopSequence, {1, 2, 3, 4})),
        R"({"kind":"finished","conversation_id":"c","request_id":"r","message":{"id":"m","conversation_id":"c",)"
        R"("role":"assistant","content":"x","created_at":1,"error_code":null},"stop_reason":"stop_sequence",)"
        R"("stats":{"prompt_tokens":3,"completion_tokens":4,"first_token_ms":1,"total_ms":2},)"
        R"("tokens_per_second":4000.0})");
}

TEST(CancelGeneration, EndsAStreamingAnswerAsCancelled) {
    TurnFixture fixture(R"({"chat": [{"events": [{"content": "Partial answer"}, {"stall": true}]}]})");
    auto id = fixture.conversation();
    auto outcome = fixture.chat->ok("send_message", {{"conversationId", id}, {"content", "go"}});
    std::string const request_id = outcome["request_id"];
    // Cancel once the first piece has arrived.
    EXPECT_TRUE(quelvarn::test::eventually([&] { return kinds(fixture.answer_events_now(request_id)).size() >= 2; },
                                           quelvarn::test::kPatience));
    EXPECT_TRUE(fixture.chat->ok("cancel_generation", {{"requestId", request_id}}).is_null());
    auto events = fixture.answer_events(request_id);
    ASSERT_EQ(events.back()["kind"], "finished") << events.back().dump();
    // A cancelled answer ends as finished, not failed, and its partial text is stored, unlike
    // after a crash.
    EXPECT_EQ(events.back()["stop_reason"], "cancelled");
    EXPECT_EQ(fixture.stored(id), (std::vector<std::string>{"user:go", "assistant:Partial answer"}));
    // Once the answer is over, cancelling it again reports not_found.
    auto again = fixture.chat->call("cancel_generation", {{"requestId", request_id}});
    EXPECT_EQ(again.value, (OrderedJson{{"code", "not_found"},
                                        {"message", "not found: no generation in flight with id " + request_id}}));
}

TEST(ListRunningAnswers, NamesEachAnswerUntilItsFinalEventAndWhetherItHoldsTheServer) {
    TurnFixture fixture(R"({"chat": [{"events": [{"content": "Partial"}, {"stall": true}]},)"
                        R"( {"events": [{"content": "Done."}, {"finish_reason": "stop"}]}]})");
    auto const first = fixture.conversation();
    auto const second = fixture.conversation();
    EXPECT_EQ(fixture.chat->ok("list_running_answers"), OrderedJson::array());
    std::string const streaming =
        fixture.chat->ok("send_message", {{"conversationId", first}, {"content", "go"}})["request_id"];
    ASSERT_TRUE(quelvarn::test::eventually([&] { return fixture.answer_events_now(streaming).size() >= 2; },
                                           quelvarn::test::kPatience));
    // The second answer waits for the first, which holds the server.
    std::string const waiting =
        fixture.chat->ok("send_message", {{"conversationId", second}, {"content", "next"}})["request_id"];
    // Compared as a set, since the order of the list is not part of the expectation.
    std::set<std::string> running;
    for (auto const& answer : fixture.chat->ok("list_running_answers"))
        running.insert(core::dump_compact(answer));
    EXPECT_EQ(running,
              (std::set<std::string>{
                  R"({"conversation_id":")" + first + R"(","request_id":")" + streaming + R"(","started":true})",
                  R"({"conversation_id":")" + second + R"(","request_id":")" + waiting + R"(","started":false})"}));

    // Cancelling the first lets the waiting answer run the second script entry to finished; the
    // list is then empty.
    EXPECT_TRUE(fixture.chat->ok("cancel_generation", {{"requestId", streaming}}).is_null());
    EXPECT_EQ(fixture.answer_events(waiting).back()["kind"], "finished");
    EXPECT_EQ(fixture.chat->ok("list_running_answers"), OrderedJson::array());
}

TEST(ChatTurns, PendingReasonsStoreTheQuestionAndFreeTheConversation) {
    // The runtime as the application prepares it: without a server program it is not configured;
    // scripts/setup installs a real one beside the test binaries, which leaves it idle instead.
    // Then a program without a loaded model.
    chat_fixture::ChatFixture unconfigured;
    // This fixture gets no runtime, so its pending reason depends on whether a llama-server sits
    // beside the test binaries.
    auto lone = unconfigured.ok("create_conversation")["id"].get<std::string>();
    auto missing = unconfigured.ok("send_message", {{"conversationId", lone}, {"content", "hi"}});
    auto const executable = platform::current_executable();
    ASSERT_TRUE(executable.has_value());
    bool const server_beside =
        std::filesystem::exists(executable->parent_path() / ".." / "lib" / "Quelvarn" / "llama.cpp" / "llama-server");
    EXPECT_EQ(missing["pending_reason"], server_beside ? "runtime.no_model_loaded" : "runtime.backend_missing");

    TurnFixture fixture("{}", false);
    auto id = fixture.conversation();
    auto outcome = fixture.chat->ok("send_message", {{"conversationId", id}, {"content", " hello "}});
    // Checks everything from request_id to the end of the reply: a null id, the pending reason,
    // and no history dropped.
    EXPECT_EQ(core::dump_compact(outcome).substr(core::dump_compact(outcome).find("\"request_id\"")),
              R"("request_id":null,"pending_reason":"runtime.no_model_loaded","dropped_from_context":0})");
    // The question " hello " is trimmed and titles the conversation.
    EXPECT_EQ(outcome["conversation"]["title"], "hello");
    EXPECT_TRUE(fixture.idle());

    struct Case {
        std::string_view command;
        Json args;
        std::string message;
    };
    // Each refusal must leave no answer in progress. Regenerating in an unknown conversation is
    // reported as having no question, not as not found.
    Case const refused[] = {
        {"send_message", {{"conversationId", id}, {"content", " \n "}}, "invalid input: message must not be empty"},
        {"send_message", {{"conversationId", "nope"}, {"content", "x"}}, "not found: conversation nope"},
        {"edit_message", {{"messageId", "nope"}, {"content", "x"}}, "not found: message nope"},
        {"regenerate_answer", {{"conversationId", "nope"}}, "invalid input: there is no question to answer again"},
    };
    for (auto const& c : refused) {
        SCOPED_TRACE(c.message);
        auto reply = fixture.chat->call(std::string(c.command), c.args);
        ASSERT_FALSE(reply.ok);
        EXPECT_EQ(reply.value["message"], c.message);
        EXPECT_TRUE(fixture.idle());
    }
    // Only the one accepted question was stored.
    EXPECT_EQ(fixture.stored(id), (std::vector<std::string>{"user:hello"}));
}

TEST(ChatTurns, EditAndRegenerateCutTheConversation) {
    TurnFixture fixture("{}", false);
    auto id = fixture.conversation("Six");
    char const* const roles[] = {"user", "assistant", "user", "assistant", "user", "assistant"};
    // Six messages alternating user and assistant, inserted directly with seq 1 to 6.
    for (int i = 0; i < 6; ++i)
        fixture.chat->sql("INSERT INTO messages (id, conversation_id, seq, role, content, error_code, created_at) "
                          "VALUES ('m" +
                          std::to_string(i) + "', '" + id + "', " + std::to_string(i + 1) + ", '" + roles[i] +
                          "', 'text " + std::to_string(i) + "', NULL, 5)");

    // Assistant messages cannot be edited, blank edits are refused, and neither refusal removes
    // anything.
    auto refused = fixture.chat->call("edit_message", {{"messageId", "m1"}, {"content", "mine now"}});
    EXPECT_EQ(refused.value["message"], "invalid input: only your own messages can be edited");
    auto blank = fixture.chat->call("edit_message", {{"messageId", "m0"}, {"content", "  "}});
    EXPECT_EQ(blank.value["message"], "invalid input: message must not be empty");
    EXPECT_EQ(fixture.stored(id).size(), 6u);

    auto regenerated = fixture.chat->ok("regenerate_answer", {{"conversationId", id}});
    // The last message is an answer, so regenerating removes it (removed 1). With no model the new
    // answer stays pending. Asking again removes 0, since a question is now last.
    EXPECT_EQ(regenerated, (OrderedJson{{"removed", 1},
                                        {"request_id", nullptr},
                                        {"pending_reason", "runtime.no_model_loaded"},
                                        {"dropped_from_context", 0}}));
    EXPECT_EQ(fixture.chat->ok("regenerate_answer", {{"conversationId", id}})["removed"], 0);

    // Editing the first question stores a new message with a new id and cuts everything after it,
    // leaving one message. The given title stays.
    auto edited = fixture.chat->ok("edit_message", {{"messageId", "m0"}, {"content", " Changed "}});
    EXPECT_NE(edited["message"]["id"], "m0");
    EXPECT_EQ(edited["message"]["content"], "Changed");
    EXPECT_EQ(edited["conversation"]["title"], "Six");
    EXPECT_EQ(edited["pending_reason"], "runtime.no_model_loaded");
    auto messages = fixture.chat->ok("list_messages", {{"conversationId", id}});
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["id"], edited["message"]["id"]);
    EXPECT_TRUE(fixture.idle());
}

TEST(ChatTurns, LongHistoryIsTrimmedToTheContext) {
    TurnFixture fixture;
    auto id = fixture.conversation("Long");
    // Six messages of 10000 characters each are too long for the loaded context, so older turns
    // must be left out.
    std::string const long_text(10000, 'w');
    for (int i = 0; i < 6; ++i)
        fixture.chat->sql("INSERT INTO messages (id, conversation_id, seq, role, content, error_code, created_at) "
                          "VALUES ('m" +
                          std::to_string(i) + "', '" + id + "', " + std::to_string(i + 1) + ", 'user', '" + long_text +
                          "', NULL, 5)");
    core::LogCapture log;
    auto outcome = fixture.chat->ok("send_message", {{"conversationId", id}, {"content", "short"}});
    fixture.answer_events(outcome["request_id"]);
    auto line = log.find("older turns were left out of the request to fit the context");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->target, "quelvarn_desktop::commands");
    ASSERT_NE(line->field("dropped"), nullptr);
    EXPECT_GT(outcome["dropped_from_context"].get<std::size_t>(), 0u);
    // The logged count matches the count in the reply.
    EXPECT_EQ(*line->field("dropped"), std::to_string(outcome["dropped_from_context"].get<std::size_t>()));
    EXPECT_NE(line->field("kept"), nullptr);
    EXPECT_NE(line->field("context_length"), nullptr);
}

// The server allocates 4096 (the stand-in's n_ctx) while the plan it was started with holds 2048: the
// history is trimmed against the plan.
TEST(ChatTurns, HistoryIsTrimmedAgainstThePlannedContext) {
    TurnFixture fixture("{}", false);
    fixture.runtime->set_plan_overrides({.context_length_override = 2048, .threads_override = std::nullopt});
    fixture.install("m1");
    ASSERT_TRUE(is_ok(fixture.runtime->set_dormant_model("m1")));
    auto loaded = fixture.runtime->ensure_model_loaded();
    ASSERT_TRUE(is_ok(loaded));
    ASSERT_EQ(loaded->context_length, 4096u);
    ASSERT_EQ(fixture.runtime->running_plan()->context_length, 2048u);

    auto id = fixture.conversation("Long");
    std::string const text(110, 'w');
    for (int i = 0; i < 20; ++i)
        fixture.chat->sql("INSERT INTO messages (id, conversation_id, seq, role, content, error_code, created_at) "
                          "VALUES ('m" +
                          std::to_string(i) + "', '" + id + "', " + std::to_string(i + 1) + ", '" +
                          (i % 2 == 0 ? "user" : "assistant") + "', '" + text + "', NULL, 5)");
    auto stored = storage::load_messages(*fixture.chat->app_state->database, id);
    ASSERT_TRUE(is_ok(stored));
    auto sent = *stored;
    // The new question is appended as the command will add it, so the history measured here
    // matches what is sent.
    sent.push_back(*core::new_chat_message(id, core::Role::User, "short", 6));
    auto const options = llama::chat_answer_options(false);
    // The expectation is computed with fit_history_to_context against 2048: 21 messages, 6
    // dropped. Against 4096 none would drop, so a match shows the plan's length is used.
    auto const planned = llama::fit_history_to_context(sent, options, loaded->thinking, 2048);
    // 21 messages: the 15 newest fit the planned context, all of them the reported one.
    ASSERT_EQ(sent.size(), 21u);
    ASSERT_EQ(planned.dropped, 6u);
    ASSERT_EQ(llama::fit_history_to_context(sent, options, loaded->thinking, 4096).dropped, 0u);

    core::LogCapture log;
    auto outcome = fixture.chat->ok("send_message", {{"conversationId", id}, {"content", "short"}});
    fixture.answer_events(outcome["request_id"]);
    EXPECT_EQ(outcome["dropped_from_context"], planned.dropped);
    auto line = log.find("older turns were left out of the request to fit the context");
    ASSERT_TRUE(line);
    // The log names the planned length, not the server's.
    EXPECT_EQ(*line->field("context_length"), "2048");
}

// The real llama-server that scripts/build-llama-server installs beside the harness's build tree,
// and the vocabulary it keeps in the cache; the test skips without them.
std::filesystem::path real_server() {
    auto harness = quelvarn::test::command_harness_program();
    // The root of the build tree is four folders above the harness program; with no harness, the
    // path is empty.
    auto root = harness ? harness->parent_path().parent_path().parent_path().parent_path() : std::filesystem::path();
    return quelvarn::test::real_llama_server(root);
}

std::filesystem::path vocabulary() {
    return quelvarn::test::real_llama_vocabulary();
}

TEST(RealServerChat, AnswerIsStoredAndCancelStopsTheNext) {
    // Skips unless both the real server and its vocabulary are installed.
    if (!std::filesystem::exists(real_server()) || !std::filesystem::exists(vocabulary()))
        GTEST_SKIP() << "llama-server or its vocabulary is missing (scripts/build-llama-server)";
    auto program = llama::check_backend_version(real_server());
    ASSERT_TRUE(is_ok(program));
    auto capabilities = llama::probe_backend_capabilities(*program);
    ASSERT_TRUE(is_ok(capabilities));
    TurnFixture fixture("{}", false, *program, *capabilities);
    // A tiny model with random weights and a minimal chat template that joins each role and
    // content.
    auto writer = quelvarn::test::tiny_llama_model(
        {vocabulary(), "{% for m in messages %}<|{{ m['role'] }}|>{{ m['content'] }}{% endfor %}<|assistant|>"});
    ASSERT_TRUE(is_ok(writer));
    ASSERT_TRUE(is_ok(quelvarn::test::install_model(fixture.models.path(), {.id = "tiny"}, writer->bytes())));
    // Its random weights rarely stop early, so the first answer fills the context; one server thread
    // keeps that quick on a busy machine, where several threads wait for each other at every step.
    fixture.runtime->set_plan_overrides({.context_length_override = std::nullopt, .threads_override = 1});
    ASSERT_TRUE(is_ok(fixture.runtime->set_dormant_model("tiny")));
    ASSERT_TRUE(is_ok(fixture.runtime->ensure_model_loaded()));

    auto id = fixture.conversation("Real");
    auto first = fixture.chat->ok("send_message", {{"conversationId", id}, {"content", "Say something."}});
    auto events = fixture.answer_events(first["request_id"]);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front()["kind"], "started");
    ASSERT_EQ(events.back()["kind"], "finished") << events.back().dump();
    auto stored = fixture.chat->ok("list_messages", {{"conversationId", id}});
    ASSERT_EQ(stored.size(), 2u);
    // The stored answer equals the message carried by the finished event.
    EXPECT_EQ(stored[1], events.back()["message"]);

    auto second = fixture.chat->ok("send_message", {{"conversationId", id}, {"content", "Go on, at length."}});
    std::string const request_id = second["request_id"];
    // Waits for started plus one token before cancelling, so the cancel stops a running answer.
    EXPECT_TRUE(quelvarn::test::eventually([&] { return fixture.answer_events_now(request_id).size() >= 2; },
                                           quelvarn::test::kPatience));
    EXPECT_TRUE(fixture.chat->ok("cancel_generation", {{"requestId", request_id}}).is_null());
    events = fixture.answer_events(request_id);
    ASSERT_EQ(events.back()["kind"], "finished") << events.back().dump();
    EXPECT_EQ(events.back()["stop_reason"], "cancelled");
}

} // namespace
} // namespace quelvarn::desktop::commands
