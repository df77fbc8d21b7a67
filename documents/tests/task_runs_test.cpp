// Document task runs on a runtime whose model the scripted stand-in server serves: a cancel that
// arrives while a run stands between recording a pass's request id and the runtime registering that
// generation still ends the run, and the pass never reaches the server.

#include <documents/task_runs.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include <models/model_store.h>
#include <storage/database.h>
#include <storage/settings_store.h>
#include <test_support/eventually.h>
#include <test_support/gguf_writer.h>
#include <test_support/installed_model.h>
#include <test_support/temp_dir.h>

#include "test_paths.h"

namespace quelvarn::documents {
namespace {

using namespace std::chrono_literals;

// A run's final event and everything before it.
class RecordedRun : public core::EventSink {
public:
    void emit(std::string_view, core::OrderedJson payload) override {
        std::lock_guard lock(m_mutex);
        m_events.push_back(std::move(payload));
        m_changed.notify_all();
    }

    // The kinds up to the final event ("pass 2" for a pass); empty when none came in time.
    std::vector<std::string> until_final() {
        std::unique_lock lock(m_mutex);
        auto final_seen = [&] {
            auto const kind = m_events.empty() ? "" : m_events.back().value("kind", "");
            return kind == "finished" || kind == "cancelled" || kind == "failed";
        };
        // A bound only against a hung run; the order of the test never depends on it.
        if (!m_changed.wait_for(lock, test::kPatience, final_seen))
            return {};
        std::vector<std::string> kinds;
        for (auto const& event : m_events)
            kinds.push_back(event["kind"].get<std::string>() +
                            (event["kind"] == "pass" ? " " + std::to_string(event["index"].get<int>()) : ""));
        return kinds;
    }

    core::OrderedJson last() {
        std::lock_guard lock(m_mutex);
        return m_events.back();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<core::OrderedJson> m_events;
};

// Holds the run's thread at one request id until the test lets it go.
class Gate {
public:
    explicit Gate(std::string suffix)
        : m_suffix(std::move(suffix)) {}

    void pass(std::string const& request_id) {
        if (!request_id.ends_with(m_suffix))
            return;
        std::unique_lock lock(m_mutex);
        m_held = true;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_open; });
    }
    bool wait_until_held() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, test::kPatience, [&] { return m_held; });
    }
    void open() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::string m_suffix;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held = false;
    bool m_open = false;
};

TEST(DocumentRuns, ACancelBetweenTheRequestIdAndItsGenerationEndsTheRun) {
    struct Case {
        std::size_t chunks;
        std::string held_at; // the end of the request id the run is held at
        std::vector<std::string> kinds;
        std::string text;
        std::size_t requests;
    };
    Case const cases[] = {
        {1, "-0", {"started", "pass 1", "cancelled"}, "", 0},
        {3, "-1", {"started", "pass 1", "pass 2", "cancelled"}, "Part one.", 1},
        // The combining call of a summary in parts: what the passes wrote is kept.
        {2, "-reduce", {"started", "pass 1", "pass 2", "cancelled"}, "Part one.\n\nPart one.", 2},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.held_at);
        test::TempDir dir;
        auto const log = dir / "requests.jsonl";
        auto script =
            core::Json::parse(R"({"chat": [{"events": [{"content": "Part one."}, {"finish_reason": "stop"}]}]})");
        script["request_log"] = log.string();
        test::ScopedEnv scripted("QUELVARN_FAKE_LLAMA_SCRIPT", script.dump().c_str());
        auto store = std::make_shared<models::ModelProvider>(dir / "models");
        ASSERT_TRUE(is_ok(test::install_model(dir / "models", {.id = "m1"}, test::llama_header())));
        llama::ServerTimings timings;
        timings.health_interval = 10ms;
        auto runtime = std::make_shared<llama::InferenceRuntime>(
            store, test::roomy_machine(), llama::BackendProgram{QUELVARN_FAKE_LLAMA_SERVER, "llama.cpp b6110-fake"},
            std::nullopt, timings);
        ASSERT_TRUE(is_ok(runtime->start_model("m1", false)));
        auto database = storage::open_shared_database(dir / "quelvarn.db");
        ASSERT_TRUE(is_ok(database));

        // Paragraphs that each fill one whole chunk of a summary at the loaded model's context.
        DocumentTaskInput shape;
        shape.name = "notes.txt";
        shape.language = "en";
        shape.context_length = require_context_length(runtime->runtime_status()).value();
        auto const size = std::max<std::uint64_t>(4ull * task_budget(shape).content_tokens, 400);
        std::string text;
        for (std::size_t i = 0; i < c.chunks; ++i)
            text += std::string(size, static_cast<char>('a' + i)) + "\n\n";
        test::write_text_file(dir / "notes.txt", text);
        shape.text = text;
        ASSERT_EQ(plan_task_chunks(shape).chunks.size(), c.chunks);
        auto library = std::make_shared<DocumentLibrary>();
        auto opened = open_document(*library, (dir / "notes.txt").string());
        ASSERT_TRUE(is_ok(opened));

        RecordedRun events;
        Gate gate(c.held_at);
        DocumentTaskServices services{std::move(runtime),
                                      library,
                                      std::make_shared<DocumentRunTable>(),
                                      std::make_shared<storage::SettingsStore>(*database),
                                      &events,
                                      {},
                                      [&](std::string const& request_id) { gate.pass(request_id); }};
        auto started = run_document_task(services, {opened->id, DocumentTask::Summarize, ""});
        ASSERT_TRUE(is_ok(started));
        ASSERT_TRUE(gate.wait_until_held());
        EXPECT_TRUE(is_ok(cancel_document_task(services, started->run_id)));
        gate.open();

        EXPECT_EQ(events.until_final(), c.kinds);
        EXPECT_EQ(events.last()["text"], c.text);
        // The held pass was never asked of the server (one request per line).
        auto const logged = std::filesystem::exists(log) ? std::ranges::count(test::read_text_file(log), '\n') : 0;
        EXPECT_EQ(static_cast<std::size_t>(logged), c.requests);
        EXPECT_FALSE(services.runs->contains(started->run_id));
        // Once its thread is joined, the run has let go of the runtime.
        services.runs->join();
        EXPECT_EQ(services.runtime.use_count(), 1);
    }
}

} // namespace
} // namespace quelvarn::documents
