/*
 * Runs generations through the runtime against the scripted fake server and checks the events a
 * sink receives: started, then tokens or reasoning, then one stop or failure. The recorder
 * flattens each event to a short string and keeps its request id. The fixture installs model "m",
 * loads it with a per-test script and releases it when destroyed. Other tests cover failures
 * before streaming, cancelling while waiting for the lock and while streaming, a crash after
 * tokens, and the single retry without thinking when a thinking model spends its allowance
 * reasoning.
 */
#include <llama/runtime.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <core/json.h>
#include <core/log.h>

#include "runtime_fixture.h"

namespace quelvarn::llama {
namespace {

using test::RuntimeFixture;
using namespace std::chrono_literals;

// Uses id r1, which the cancel calls below rely on, and a 1024-token allowance, the value the
// thinking retry's second request goes back to.
GenerationRequest request_for(std::string model_id, std::string text = "hello there") {
    GenerationRequest request;
    request.request_id = "r1";
    request.model_id = std::move(model_id);
    core::ChatMessage message;
    message.role = core::Role::User;
    message.content = std::move(text);
    request.messages.push_back(message);
    request.options.max_tokens = 1024;
    return request;
}

// Events as short texts: "started", "token:a", "reasoning:b", "stop:end_of_turn", "failed:code".
struct Recorder {
    std::vector<std::string> events;
    std::vector<std::string> ids;
    // Each call records the event's request id beside its text. The final branch handles every
    // other variant, read as a failure with a code and a message.
    GenerationEventSink sink() {
        return [this](GenerationEvent const& event) {
            ids.push_back(event.request_id);
            std::visit(
                [&](auto const& body) {
                    using Body = std::decay_t<decltype(body)>;
                    if constexpr (std::is_same_v<Body, generation_event::Started>)
                        events.push_back("started");
                    else if constexpr (std::is_same_v<Body, generation_event::Token>)
                        events.push_back("token:" + body.text);
                    else if constexpr (std::is_same_v<Body, generation_event::Reasoning>)
                        events.push_back("reasoning:" + body.text);
                    else if constexpr (std::is_same_v<Body, generation_event::Stop>)
                        events.push_back("stop:" + std::string(stop_reason_name(body.reason)));
                    else
                        events.push_back("failed:" + body.code + ":" + body.message);
                },
                event.body);
        };
    }
};

// Each log line is a JSON object whose body field holds the request the server received, kept in
// file order.
std::vector<core::Json> logged_requests(std::filesystem::path const& file) {
    std::vector<core::Json> requests;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        requests.push_back(core::Json::parse(line)["body"]);
    return requests;
}

struct GenerationFixture : RuntimeFixture {
    // The template text decides the thinking support detected for "m"; the default contains no
    // thinking marker.
    explicit GenerationFixture(std::string const& chat_template = "{{ messages }}") { install("m", chat_template); }
    // Sets the script before starting the model, so each test's behaviour is in place for its
    // first request.
    void load(std::string const& behaviour) {
        set_script(behaviour);
        auto loaded = runtime->start_model("m", false);
        ASSERT_TRUE(is_ok(loaded));
    }
    // The release result is ignored, so fixtures that never loaded a model can still be destroyed.
    ~GenerationFixture() { (void)runtime->release_model(); }
};

// Uses the default answer. After a normal end no generation stays counted or registered, so a
// later cancel of r1 is refused as not found.
TEST(Generate, StreamsTheAnswerAndCleansUp) {
    GenerationFixture fixture;
    fixture.load("{}");
    Recorder recorder;
    auto stats = fixture.runtime->generate(request_for("m"), recorder.sink());
    ASSERT_TRUE(is_ok(stats));
    ASSERT_GE(recorder.events.size(), 3u);
    EXPECT_EQ(recorder.events.front(), "started");
    EXPECT_EQ(recorder.events.back(), "stop:end_of_turn");
    for (auto const& id : recorder.ids)
        EXPECT_EQ(id, "r1");
    EXPECT_GT(stats->completion_tokens, 0u);
    EXPECT_EQ(fixture.runtime->generations_in_flight(), 0u);
    EXPECT_TRUE(test::RuntimeAccess::no_generation_registered(*fixture.runtime));
    auto late = fixture.runtime->cancel_request("r1");
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error(), core::CoreError::not_found("no generation in flight with id r1"));
}

// Each case fails before anything streams: no message, no model loaded, or a request naming a
// model other than the loaded one. Each returns its error without any event. The fixture is
// shared, so only the last case loads a model.
TEST(Generate, FailuresBeforeStreamingSendNoEvent) {
    GenerationFixture fixture;
    Recorder recorder;
    auto empty = request_for("m");
    empty.messages.clear();
    struct Case {
        std::string name;
        GenerationRequest request;
        bool loaded;
        core::CoreError want;
    };
    Case const cases[] = {
        {"no message", empty, false, core::CoreError::invalid_input("a completion needs at least one message")},
        {"idle", request_for("m"), false, core::CoreError::runtime("no model is loaded; choose one in Models")},
        {"other model", request_for("x"), true,
         core::CoreError::runtime("the selected model changed before the request could run")},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.loaded)
            fixture.load("{}");
        auto failed = fixture.runtime->generate(c.request, recorder.sink());
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error(), c.want);
        EXPECT_TRUE(recorder.events.empty());
    }
}

// Holding the generation lock keeps the request waiting. The cancel is retried until the waiting
// request is registered and accepts it. Once the lock is released the request ends with
// "generation was cancelled" and sends no event, not even started.
TEST(Generate, CancelledWhileWaitingForTheLock) {
    GenerationFixture fixture;
    fixture.load("{}");
    Recorder recorder;
    std::optional<core::Result<GenerationStats>> outcome;
    std::thread waiting;
    {
        auto held = test::RuntimeAccess::generation_lock(*fixture.runtime).lock();
        waiting = std::thread([&] { outcome = fixture.runtime->generate(request_for("m"), recorder.sink()); });
        ASSERT_TRUE(
            test::eventually([&] { return fixture.runtime->cancel_request("r1").has_value(); }, test::kPatience));
    }
    waiting.join();
    ASSERT_FALSE(outcome->has_value());
    EXPECT_EQ(outcome->error(), core::CoreError::runtime("generation was cancelled"));
    EXPECT_TRUE(recorder.events.empty());
}

TEST(Generate, CancelledWhileStreamingEndsWithStop) {
    GenerationFixture fixture;
    fixture.load(R"({"chat": [{"events": [{"content": "a"}, {"sleep_ms": 200}, {"content": "b"},
                    {"sleep_ms": 200}, {"content": "c"}], "done": true}]})");
    Recorder recorder;
    auto sink = recorder.sink();
    // The sink cancels r1 from inside its own callback on each token. The script's 200 ms pauses
    // give the cancel time to act before "c", so the stream ends with stop:cancelled and generate
    // still succeeds.
    auto stats = fixture.runtime->generate(request_for("m"), [&](GenerationEvent const& event) {
        sink(event);
        if (std::holds_alternative<generation_event::Token>(event.body)) {
            ASSERT_TRUE(is_ok(fixture.runtime->cancel_request("r1")));
        }
    });
    ASSERT_TRUE(is_ok(stats));
    EXPECT_EQ(recorder.events.back(), "stop:cancelled");
    EXPECT_EQ(std::count(recorder.events.begin(), recorder.events.end(), "token:c"), 0);
}

// A crash after the first token gives exactly one failed event whose message is the returned
// error's display text, and the in-flight count drops back to zero.
TEST(Generate, AServerFailureAfterTokensIsReportedOnce) {
    GenerationFixture fixture;
    fixture.load(R"({"chat": [{"events": [{"content": "a"}, {"crash": true}]}]})");
    Recorder recorder;
    auto failed = fixture.runtime->generate(request_for("m"), recorder.sink());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(recorder.events,
              (std::vector<std::string>{"started", "token:a", "failed:runtime:" + failed.error().display()}));
    EXPECT_EQ(fixture.runtime->generations_in_flight(), 0u);
}

// The first scripted answer only reasons and hits the length limit. A model with optional thinking
// is asked again with thinking off, its events continue under the one started, and the token
// counts add up to 40 + 2 = 42. A plain template gets no retry and ends at max_tokens.
TEST(CompleteWithThinkingRetry, AsksAgainWithoutThinkingOnlyForThinkingModels) {
    std::string const reasoning_only =
        R"({"events": [{"reasoning": "hmm"}, {"finish_reason": "length"}, {"usage": {"completion_tokens": 40}}], "done": true})";
    std::string const answer =
        R"({"events": [{"content": "yes"}, {"finish_reason": "stop"}, {"usage": {"completion_tokens": 2}}], "done": true})";
    struct Case {
        std::string name;
        std::string chat_template;
        std::vector<std::string> want_events;
        std::size_t want_requests;
    };
    Case const cases[] = {
        {"optional", "{{ enable_thinking }}", {"started", "reasoning:hmm", "token:yes", "stop:end_of_turn"}, 2},
        {"no", "plain", {"started", "reasoning:hmm", "stop:max_tokens"}, 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        GenerationFixture fixture(c.chat_template);
        auto const log = fixture.dir / "requests.jsonl";
        fixture.load(fmt::format(R"({{"request_log": "{}", "chat": [{}, {}]}})", log.string(), reasoning_only, answer));
        core::LogCapture capture;
        Recorder recorder;
        auto request = request_for("m");
        request.options.thinking = true;
        auto stats = fixture.runtime->generate(request, recorder.sink());
        ASSERT_TRUE(is_ok(stats));
        EXPECT_EQ(recorder.events, c.want_events);
        auto const requests = logged_requests(log);
        ASSERT_EQ(requests.size(), c.want_requests);
        if (c.want_requests == 2) {
            EXPECT_EQ(requests[0]["chat_template_kwargs"]["enable_thinking"], true);
            // The first request carried the raised thinking allowance of 3072, not the 1024 the
            // request asked for.
            EXPECT_EQ(requests[0]["max_tokens"], 3072);
            EXPECT_EQ(requests[1]["chat_template_kwargs"]["enable_thinking"], false);
            EXPECT_EQ(requests[1]["max_tokens"], 1024);
            EXPECT_EQ(stats->completion_tokens, 42u);
            // The retry is logged with the spent token count as a text field.
            auto record = capture.find(
                "the model used its allowance thinking and wrote no answer; asking again without thinking");
            ASSERT_TRUE(record);
            EXPECT_EQ(*record->field("tokens"), "40");
        }
    }
}

} // namespace
} // namespace quelvarn::llama
