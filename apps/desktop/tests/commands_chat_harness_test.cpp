// A chat turn end to end through the headless harness: the application's own setup finds the
// scripted stand-in server, loads a model, and the answer reaches the page and quelvarn.db.

#include <gtest/gtest.h>

#include <storage/messages.h>
#include <test_support/eventually.h>

#include "commands_chat_fixture.h"

namespace quelvarn::desktop::commands {
namespace {

using core::Json;
using core::OrderedJson;

bool final_chat_event(OrderedJson const& line, std::string const& request_id) {
    if (line.value("event", "") != "ai://chat" || line["payload"]["request_id"] != request_id)
        return false;
    auto const kind = line["payload"]["kind"];
    return kind == "finished" || kind == "failed";
}

TEST(ChatThroughHarness, SendStreamsStoresAndKeepsTheConversationConsistent) {
    quelvarn::test::TempDir dir;
    auto const data = dir / "data";
    chat_fixture::install_model_header(data / "models", "m1");
    auto const server = chat_fixture::fake_server().string();
    quelvarn::test::ScopedEnv program("QUELVARN_LLAMA_SERVER", server.c_str());
    // Two scripted answers are used in turn. The first pauses 300 ms between pieces, so it is
    // still running for the busy check. The second crashes after one piece.
    quelvarn::test::ScopedEnv script("QUELVARN_FAKE_LLAMA_SCRIPT", R"({"chat": [
        {"events": [{"content": "Hello"}, {"sleep_ms": 300}, {"content": " you"}, {"finish_reason": "stop"}]},
        {"events": [{"content": "half"}, {"crash": true}]}]})");
    auto session = quelvarn::test::HarnessSession::start(data);
    ASSERT_TRUE(is_ok(session));

    // Before any conversation exists, sending reports not_found.
    auto idle = session->call("send_message", {{"conversationId", "none"}, {"content", "hi"}});
    ASSERT_TRUE(is_ok(idle));
    EXPECT_EQ((*idle)["err"]["code"], "not_found");
    auto conversation = session->call("create_conversation");
    ASSERT_TRUE(is_ok(conversation));
    std::string const id = (*conversation)["ok"]["id"];
    // With no model loaded, the question is still stored (it shows up in the database check at the
    // end), and the reply names the pending reason.
    auto pending = session->call("send_message", {{"conversationId", id}, {"content", "before loading"}});
    ASSERT_TRUE(is_ok(pending));
    EXPECT_EQ((*pending)["ok"]["pending_reason"], "runtime.no_model_loaded");

    auto loaded = session->call("start_runtime", {{"modelId", "m1"}});
    ASSERT_TRUE(is_ok(loaded));
    ASSERT_TRUE(loaded->contains("ok")) << loaded->dump();

    auto sent = session->call("send_message", {{"conversationId", id}, {"content", "hello"}});
    ASSERT_TRUE(is_ok(sent));
    std::string const request_id = (*sent)["ok"]["request_id"];
    // The first answer is still in its pause, so a second send to the same conversation is
    // refused.
    auto busy = session->call("send_message", {{"conversationId", id}, {"content", "again"}});
    ASSERT_TRUE(is_ok(busy));
    EXPECT_EQ((*busy)["err"]["message"],
              "invalid input: an answer is still being written in this conversation; stop it or wait for it to finish");
    // A quick answer can end before its turn's reply.
    auto finished =
        session->seen_or_read_until([&](OrderedJson const& line) { return final_chat_event(line, request_id); });
    ASSERT_TRUE(is_ok(finished));
    EXPECT_EQ((*finished)["payload"]["kind"], "finished");

    // A crash mid-answer: exactly one failed event after the piece that came.
    std::optional<std::string> crashed_id;
    auto const deadline = std::chrono::steady_clock::now() + quelvarn::test::kPatience;
    // Retries until the conversation is free again. A refusal comes back under "err" and is
    // retried after a short sleep, up to the patience deadline.
    while (!crashed_id && std::chrono::steady_clock::now() < deadline) {
        auto reply = session->call("send_message", {{"conversationId", id}, {"content", "and now?"}});
        ASSERT_TRUE(is_ok(reply));
        if (reply->contains("ok"))
            crashed_id = (*reply)["ok"]["request_id"];
        else
            std::this_thread::sleep_for(
                std::chrono::milliseconds(20)); // the finished answer's claim is released just after
    }
    ASSERT_TRUE(crashed_id);
    auto failed =
        session->seen_or_read_until([&](OrderedJson const& line) { return final_chat_event(line, *crashed_id); });
    ASSERT_TRUE(is_ok(failed));
    EXPECT_EQ((*failed)["payload"]["kind"], "failed");
    auto outcome = session->finish();
    ASSERT_TRUE(is_ok(outcome));

    // The events of both requests, in order: two tokens then finished for the first, one token
    // then failed for the crash.
    std::vector<std::string> kinds;
    for (auto const& payload : outcome->events("ai://chat"))
        if (payload["request_id"] == request_id || payload["request_id"] == *crashed_id)
            kinds.push_back(payload["kind"].get<std::string>());
    EXPECT_EQ(kinds, (std::vector<std::string>{"started", "token", "token", "finished", "started", "token", "failed"}));

    // The database is opened again after the session ends. The crashed answer's piece is not
    // stored, only its question.
    auto database = storage::open_shared_database(data / "quelvarn.db");
    ASSERT_TRUE(is_ok(database));
    auto messages = storage::load_messages(**database, id);
    ASSERT_TRUE(is_ok(messages));
    std::vector<std::string> stored;
    for (auto const& message : *messages)
        stored.push_back(std::string(core::role_text(message.role)) + ":" + message.content);
    EXPECT_EQ(stored,
              (std::vector<std::string>{"user:before loading", "user:hello", "assistant:Hello you", "user:and now?"}));
}

} // namespace
} // namespace quelvarn::desktop::commands
