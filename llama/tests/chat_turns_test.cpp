// The chat turns as the owner of their answer threads, over the scripted stand-in server.
#include <llama/chat_turns.h>

#include <chrono>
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

TEST(ChatTurns, ReleasingThemStopsTheAnswersStillRunning) {
    test::RuntimeFixture fixture;
    fixture.install("m");
    fixture.set_script(R"({"chat": [{"events": [{"content": "Partial"}, {"stall": true}]}]})");
    ASSERT_TRUE(is_ok(fixture.runtime->start_model("m", false)));
    auto database = storage::open_shared_database(fixture.dir / "quelvarn.db");
    ASSERT_TRUE(is_ok(database));
    auto conversation = storage::insert_conversation(**database, "Stalled");
    ASSERT_TRUE(is_ok(conversation));

    RecordedEvents events;
    auto turns =
        std::make_unique<ChatTurns>(fixture.runtime, *database, std::make_shared<storage::SettingsStore>(*database));
    auto sent = turns->send_message(events, conversation->id, "go");
    ASSERT_TRUE(is_ok(sent));
    ASSERT_TRUE(sent->answer.request_id);
    ASSERT_TRUE(test::eventually([&] { return events.seen().size() >= 2; }, 5s));
    EXPECT_EQ(turns->answers_in_progress(), 1u);

    // The stand-in never finishes this answer: only the owner's release ends it.
    turns.reset();
    EXPECT_EQ(events.seen(), (std::vector<std::string>{"started", "token", "finished:cancelled"}));
    auto stored = storage::load_messages(**database, conversation->id);
    ASSERT_TRUE(is_ok(stored));
    ASSERT_EQ(stored->size(), 2u);
    EXPECT_EQ(stored->back().content, "Partial");
    EXPECT_EQ(fixture.runtime->generations_in_flight(), 0u);
    ASSERT_TRUE(is_ok(fixture.runtime->release_model()));
}

} // namespace
} // namespace quelvarn::llama
