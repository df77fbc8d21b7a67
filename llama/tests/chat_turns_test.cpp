// The chat turns as the owner of their answer threads, over the scripted stand-in server.
#include <llama/chat_turns.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include <storage/conversations.h>
#include <storage/messages.h>

#include "runtime_fixture.h"

namespace quelvarn::llama {
namespace {

using namespace std::chrono_literals;

// Keeps the kinds of the ai://chat events it is sent.
struct RecordedEvents : core::EventSink {
    void emit(std::string_view, core::OrderedJson payload) override {
        std::lock_guard lock(mutex);
        kinds.push_back(payload["kind"].get<std::string>() +
                        (payload.contains("stop_reason") ? ":" + payload["stop_reason"].get<std::string>() : ""));
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return kinds;
    }
    std::mutex mutex;
    std::vector<std::string> kinds;
};

// Every reply a send turn gives.
struct RecordedReplies {
    SendReply reply() {
        return [this](core::Result<SendOutcome> outcome) {
            std::lock_guard lock(mutex);
            outcomes.push_back(std::move(outcome));
            if (outcomes.size() == 1)
                first.set_value();
        };
    }
    std::vector<core::Result<SendOutcome>> seen() {
        std::lock_guard lock(mutex);
        return outcomes;
    }
    std::mutex mutex;
    std::vector<core::Result<SendOutcome>> outcomes;
    std::promise<void> first;
};

// A model whose answers stall after one piece, a conversation, and the turns over them.
struct StalledTurns {
    test::RuntimeFixture fixture;
    storage::SharedDatabase database;
    std::string conversation_id;
    std::unique_ptr<ChatTurns> turns;

    StalledTurns() {
        fixture.install("m");
        fixture.set_script(R"({"chat": [{"events": [{"content": "Partial"}, {"stall": true}]}]})");
        EXPECT_TRUE(is_ok(fixture.runtime->start_model("m", false)));
        database = *storage::open_shared_database(fixture.dir / "quelvarn.db");
        conversation_id = storage::insert_conversation(*database, "Stalled")->id;
        turns =
            std::make_unique<ChatTurns>(fixture.runtime, database, std::make_shared<storage::SettingsStore>(database));
    }
    std::vector<std::string> stored() {
        auto const messages = storage::load_messages(*database, conversation_id);
        EXPECT_TRUE(is_ok(messages));
        std::vector<std::string> texts;
        for (auto const& message : messages.value_or(std::vector<core::ChatMessage>{}))
            texts.push_back(message.content);
        return texts;
    }
};

TEST(ChatTurns, ReleasingThemStopsTheAnswersStillRunning) {
    StalledTurns stalled;
    auto& fixture = stalled.fixture;
    auto& turns = stalled.turns;
    RecordedEvents events;
    RecordedReplies replies;
    turns->send_message(events, stalled.conversation_id, "go", replies.reply());
    ASSERT_EQ(replies.first.get_future().wait_for(test::kPatience), std::future_status::ready);
    auto const sent = replies.seen().front();
    ASSERT_TRUE(is_ok(sent));
    ASSERT_TRUE(sent->answer.request_id);
    ASSERT_TRUE(test::eventually([&] { return events.seen().size() >= 2; }, test::kPatience));
    EXPECT_EQ(turns->answers_in_progress(), 1u);

    // The stand-in never finishes this answer: only the owner's release ends it.
    turns.reset();
    EXPECT_EQ(events.seen(), (std::vector<std::string>{"started", "token", "finished:cancelled"}));
    EXPECT_EQ(stalled.stored(), (std::vector<std::string>{"go", "Partial"}));
    EXPECT_EQ(fixture.runtime->generations_in_flight(), 0u);
    EXPECT_EQ(replies.seen().size(), 1u);
    ASSERT_TRUE(is_ok(fixture.runtime->release_model()));
}

TEST(ChatTurns, ReleasingThemWhileASendIsTakenFinishesTheTurnAndStopsItsAnswer) {
    StalledTurns stalled;
    RecordedEvents events;
    RecordedReplies replies;
    stalled.turns->send_message(events, stalled.conversation_id, "go", replies.reply());
    // The turn is still on its threads: the owner waits for its reply, then stops its answer.
    stalled.turns.reset();
    auto const outcomes = replies.seen();
    ASSERT_EQ(outcomes.size(), 1u);
    ASSERT_TRUE(is_ok(outcomes.front()));
    EXPECT_EQ(stalled.fixture.runtime->generations_in_flight(), 0u);
    // Exactly one final event, the last: stopped before its first piece the answer fails, after it
    // it finishes as cancelled.
    auto const seen = events.seen();
    auto const is_final = [](std::string const& kind) { return kind.starts_with("finished") || kind == "failed"; };
    EXPECT_EQ(std::ranges::count_if(seen, is_final), 1) << ::testing::PrintToString(seen);
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(seen.back() == "failed" || seen.back() == "finished:cancelled") << seen.back();
    EXPECT_EQ(stalled.stored().front(), "go");
    ASSERT_TRUE(is_ok(stalled.fixture.runtime->release_model()));
}

} // namespace
} // namespace quelvarn::llama
