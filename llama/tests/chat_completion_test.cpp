// The streaming client against the scripted stand-in server and, for what a script cannot express
// (bytes that are not UTF-8, a server that never answers), a server inside the test.
#include <atomic>
#include <cmath>
#include <thread>

#include <httplib.h>

#include <gtest/gtest.h>

#include <core/json.h>
#include <core/log.h>
#include <llama/backend_check.h>
#include <llama/capabilities.h>
#include <llama/chat_completion.h>
#include <llama/server.h>
#include <test_support/gguf_writer.h>
#include <test_support/temp_dir.h>

#include "local_server.h"
#include "test_programs.h"

namespace quelvarn::llama {
namespace {

using quelvarn::test::ScopedEnv;
using quelvarn::test::TempDir;

// Two messages of conversation c1, plus a system text with padding that the request body must keep
// as given.
GenerationRequest make_request() {
    GenerationRequest request;
    request.request_id = "req-1";
    request.model_id = "fake";
    request.messages.push_back({"m1", "c1", core::Role::User, "Hello there", 0, std::nullopt});
    request.messages.push_back({"m2", "c1", core::Role::Assistant, "Hi", 0, std::nullopt});
    request.options.system = "  Be brief. ";
    return request;
}

TEST(ChatRequestBody, SortedKeysAndWidenedFloats) {
    auto request = make_request();
    // With the default options, keys come out sorted, the system text goes first as a message of
    // its own, and float options are widened to double, so 0.7F prints as 0.699999988079071.
    EXPECT_EQ(chat_request_body(request),
              R"({"cache_prompt":true,"max_tokens":1024,"messages":[{"content":"  Be brief. ","role":"system"},)"
              R"({"content":"Hello there","role":"user"},{"content":"Hi","role":"assistant"}],)"
              R"("repeat_penalty":1.100000023841858,"stream":true,"stream_options":{"include_usage":true},)"
              R"("temperature":0.699999988079071,"top_p":0.949999988079071})");

    struct Case {
        std::string_view name;
        void (*change)(GenerationOptions&);
        std::string_view has;
        std::string_view lacks;
    };
    // Blank system text is left out. Stop strings are cut to the first four, with empty ones kept.
    // top_k is clamped to 1000, and presence_penalty -3 becomes -2.0. Thinking switches go under
    // chat_template_kwargs, with enable_thinking only when it is set. NaN is written as null, and
    // "stop" is absent when there are no stop strings.
    Case const cases[] = {
        {"blank system text", [](GenerationOptions& o) { o.system = " \n\t"; }, R"("messages":[{"content":"Hello)",
         "system"},
        {"five stop strings",
         [](GenerationOptions& o) {
             o.stop = {"a", "", "c", "d", "e"};
         },
         R"("stop":["a","","c","d"],"stream")", ""},
        {"optional samplers",
         [](GenerationOptions& o) {
             o.top_k = 5000;
             o.min_p = 0.05F;
             o.presence_penalty = -3.0F;
         },
         R"("min_p":0.05000000074505806,"presence_penalty":-2.0,)", ""},
        {"clamped top_k", [](GenerationOptions& o) { o.top_k = 5000; }, R"("top_k":1000,)", ""},
        {"thinking switches",
         [](GenerationOptions& o) {
             o.enable_thinking = false;
             o.reasoning_effort = "low";
         },
         R"({"cache_prompt":true,"chat_template_kwargs":{"enable_thinking":false,"reasoning_effort":"low"},)", ""},
        {"effort alone", [](GenerationOptions& o) { o.reasoning_effort = "high"; },
         R"("chat_template_kwargs":{"reasoning_effort":"high"})", "enable_thinking"},
        {"not a number", [](GenerationOptions& o) { o.temperature = std::nanf(""); }, R"("temperature":null)", ""},
        {"no optional members", [](GenerationOptions&) {}, "", "stop\""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto changed = make_request();
        c.change(changed.options);
        auto body = chat_request_body(changed);
        EXPECT_NE(body.find(c.has), std::string::npos) << body;
        if (!c.lacks.empty()) {
            EXPECT_EQ(body.find(c.lacks), std::string::npos) << body;
        }
        // No case may add a "model" key to the body.
        EXPECT_EQ(body.find("\"model\""), std::string::npos);
    }
}

TEST(BackendErrors, WordedForTheUser) {
    std::string const long_message(1000, 'm');
    struct Case {
        bool has_status;
        std::uint16_t status;
        std::string body;
        std::string want;
    };
    // Messages are trimmed and cut to 300 characters. Context-size errors, found by type or by
    // message, are reworded with token counts only when both are known, so n_ctx -1 drops them.
    // Empty or non-JSON bodies give only the status, and a top-level message is read as well as
    // one inside "error".
    Case const cases[] = {
        {true, 503, R"({"error":{"message":" Loading model ","type":"unavailable_error"}})",
         "the backend answered with status 503: Loading model"},
        {true, 400, R"({"error":{"type":"exceed_context_size_error","n_prompt_tokens":9000,"n_ctx":8192}})",
         "the text is too long for the model's context window (9000 tokens for a 8192-token context)"},
        {false, 0, R"({"error":{"message":"the request exceeds the available context size","n_ctx":-1}})",
         "the text is too long for the model's context window"},
        {true, 500, "", "the backend answered with status 500"},
        {true, 502, "<html>bad gateway</html>", "the backend answered with status 502"},
        {true, 500, R"({"message":"top-level"})", "the backend answered with status 500: top-level"},
        {false, 0, R"({"error":{"message":"boom"}})", "the backend answered: boom"},
        {true, 500, R"({"error":{"message":")" + long_message + R"("}})",
         "the backend answered with status 500: " + long_message.substr(0, 300)},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 60));
        auto want = core::CoreError::runtime(c.want);
        // Context-size failures also carry ContextOverflow, so callers can tell them apart from
        // other runtime errors.
        if (c.want.starts_with("the text is too long"))
            want.error_case = core::ErrorCase::ContextOverflow;
        EXPECT_EQ(describe_backend_error(c.has_status, c.status, c.body), want);
    }
}

// What one call reported, as text: "started", "token:x", "reasoning:x", "stop:name".
struct Recorded {
    std::vector<std::string> events;
    GenerationEventSink sink() {
        // The sink keeps a pointer to this Recorded, which must outlive every call that uses it;
        // every event must carry the id set by make_request.
        return [this](GenerationEvent const& event) {
            EXPECT_EQ(event.request_id, "req-1");
            std::visit(
                [this](auto const& body) {
                    using T = std::decay_t<decltype(body)>;
                    if constexpr (std::is_same_v<T, generation_event::Started>)
                        events.push_back("started");
                    else if constexpr (std::is_same_v<T, generation_event::Token>)
                        events.push_back("token:" + body.text);
                    else if constexpr (std::is_same_v<T, generation_event::Reasoning>)
                        events.push_back("reasoning:" + body.text);
                    else if constexpr (std::is_same_v<T, generation_event::Stop>)
                        events.push_back("stop:" + std::string(stop_reason_name(body.reason)));
                    else
                        events.push_back("failed");
                },
                event.body);
        };
    }
};

using Events = std::vector<std::string>;

class ScriptedServer : public ::testing::Test {
protected:
    // Starts the stand-in with these answers, used in turn.
    void start(std::string const& chat_answers) {
        // The script names a file where the program logs each request it receives, and a list of
        // chat answers that successive calls use in turn.
        auto script = R"({"request_log":")" + (m_dir / "requests.jsonl").string() + R"(","chat":)" + chat_answers + "}";
        // The variable is set only while start_server launches the program and is restored when
        // start returns.
        ScopedEnv env("QUELVARN_FAKE_LLAMA_SCRIPT", script.c_str());
        ServerStart start;
        start.program = {test::fake_server(), "llama.cpp 6110"};
        // Accept-everything capabilities, so no option is held back for lack of a probed flag.
        start.capabilities = BackendCapabilities::accept_everything();
        start.model_path = m_dir / "model.gguf";
        start.model_id = "fake";
        // A short health interval so the readiness checks during start take little time.
        start.timings.health_interval = std::chrono::milliseconds(20);
        auto server = start_server(start);
        ASSERT_TRUE(is_ok(server));
        m_server.emplace(std::move(*server));
    }

    core::Result<GenerationStats> call(Recorded& recorded, CancelFlag cancel = nullptr) {
        // Each call sends the server's bearer header and the same request, and uses up the next
        // scripted answer.
        return stream_chat_completion(bearer_header(*m_server), make_request(), cancel, recorded.sink());
    }

    TempDir m_dir;
    std::optional<RunningServer> m_server;
};

TEST_F(ScriptedServer, StreamsPiecesInOrderAndMeasuresThem) {
    // Four answers, used in order by the four calls below.
    start(R"([
        {"events": [
            {"data": {"choices": [{"delta": {"content": "Hi", "reasoning_content": "hmm"}}]}},
            {"content": ""}, {"content": " "}, {"raw": ": keep-alive"}, {"raw": "event: ping"},
            {"data": "not json"}, {"data": {"choices": null}}, {"data": ""},
            {"finish_reason": "length"}, {"finish_reason": null},
            {"usage": {"prompt_tokens": 12, "completion_tokens": 120}}]},
        {"events": [{"content": "a"}, {"content": "b"}, {"finish_reason": "length"}, {"finish_reason": "stop"}],
         "done": false},
        {"events": []},
        {"events": [{"content": "x"}, {"finish_reason": "abort"}, {"usage": {"prompt_tokens": 3}}]}])");
    core::LogCapture log;

    Recorded first;
    auto stats = call(first);
    ASSERT_TRUE(is_ok(stats));
    // Reasoning is reported before content from the same delta. Empty content is dropped but " "
    // is kept. Comment, event and empty lines are skipped, as are unreadable or choice-less
    // chunks. The last non-null finish_reason decides, so "length" becomes max_tokens.
    EXPECT_EQ(first.events, (Events{"started", "reasoning:hmm", "token:Hi", "token: ", "stop:max_tokens"}));
    EXPECT_EQ(stats->prompt_tokens, 12u);
    // The usage block's completion count is preferred to the number of pieces seen.
    EXPECT_EQ(stats->completion_tokens, 120u); // the server's count wins over the 3 pieces
    EXPECT_LE(stats->first_token_ms, stats->total_ms);
    auto warning = log.find("skipping an unreadable stream chunk");
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->target, "quelvarn_llama::client");
    EXPECT_NE(warning->field("error"), nullptr);

    Recorded without_done;
    stats = call(without_done);
    ASSERT_TRUE(is_ok(stats));
    EXPECT_EQ(without_done.events, (Events{"started", "token:a", "token:b", "stop:end_of_turn"}));
    // This answer ends on "stop" and never sends the done line; the stream still ends well, and
    // with no usage block the two pieces are counted.
    EXPECT_EQ(stats->completion_tokens, 2u);

    Recorded empty;
    stats = call(empty);
    ASSERT_TRUE(is_ok(stats));
    EXPECT_EQ(empty.events, (Events{"started", "stop:end_of_turn"}));
    // Only total_ms is copied from the result, because the elapsed time varies; every other figure
    // must be zero.
    EXPECT_EQ(*stats, (GenerationStats{0, stats->total_ms, 0, 0}));

    Recorded aborted;
    stats = call(aborted);
    ASSERT_TRUE(is_ok(stats));
    EXPECT_EQ(aborted.events.back(), "stop:cancelled");
    EXPECT_EQ(stats->prompt_tokens, 3u);
    // "abort" is reported as cancelled, and with no completion count in the usage block, the
    // single piece is counted.
    EXPECT_EQ(stats->completion_tokens, 1u);

    // The server saw the bearer key and the body as built.
    auto logged = quelvarn::test::read_text_file(m_dir / "requests.jsonl");
    // The first logged line holds the first call's request headers and body.
    auto first_line = core::parse_json_strict(logged.substr(0, logged.find('\n')));
    ASSERT_TRUE(is_ok(first_line));
    EXPECT_EQ((*first_line)["authorization"], "Bearer " + m_server->access_key());
    EXPECT_EQ((*first_line)["body"].dump(), chat_request_body(make_request()));
}

TEST_F(ScriptedServer, FailuresBeforeAndDuringTheStream) {
    start(R"([
        {"status": 503, "body": "{\"error\":{\"message\":\"Loading model\"}}"},
        {"events": [{"content": "a"}, {"error": {"message": "slot failed"}}, {"content": "never"}]},
        {"events": [{"content": "a"}, {"sleep_ms": 50}, {"crash": true}]}])");

    Recorded refused_status;
    auto result = call(refused_status);
    ASSERT_FALSE(result);
    // A refusing status comes before any stream, so not even "started" is reported.
    EXPECT_EQ(result.error(), core::CoreError::runtime("the backend answered with status 503: Loading model"));
    EXPECT_TRUE(refused_status.events.empty());

    Recorded in_stream;
    result = call(in_stream);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), core::CoreError::runtime("the backend answered: slot failed"));
    // An error chunk ends the call, so the content after it is never delivered.
    EXPECT_EQ(in_stream.events, (Events{"started", "token:a"}));

    Recorded crashed;
    result = call(crashed);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, core::ErrorKind::Runtime);
    // The program exits after 50 ms, mid-stream; what was delivered stays, and the call fails as a
    // broken stream.
    EXPECT_TRUE(result.error().text.starts_with("the stream from the backend broke: ")) << result.error().text;
    EXPECT_EQ(crashed.events, (Events{"started", "token:a"}));

    // The server is gone now: nothing listens on its port.
    Recorded nobody;
    result = call(nobody);
    ASSERT_FALSE(result);
    // With the program gone, the connection itself is refused, before anything is reported.
    EXPECT_TRUE(result.error().text.starts_with("the backend refused the request: ")) << result.error().text;
    EXPECT_TRUE(nobody.events.empty());
}

TEST_F(ScriptedServer, CancellationEndsAStalledStream) {
    start(R"([{"events": [{"content": "partial"}, {"stall": true}]}, {"events": [{"stall": true}]}])");
    for (Events const& want :
         {Events{"started", "token:partial", "stop:cancelled"}, Events{"started", "stop:cancelled"}}) {
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        Recorded recorded;
        auto record = recorded.sink();
        // Raised once all that comes before the stall is in, however long a busy machine takes for it.
        auto raise_at_the_stall = [&](GenerationEvent const& event) {
            record(event);
            if (recorded.events.size() + 1 == want.size())
                cancel->store(true);
        };
        auto stats = stream_chat_completion(bearer_header(*m_server), make_request(), cancel, raise_at_the_stall);
        ASSERT_TRUE(is_ok(stats));
        EXPECT_EQ(recorded.events, want);
        // The count is the pieces actually received: one in the first round, none in the second.
        EXPECT_EQ(stats->completion_tokens, want.size() == 3 ? 1u : 0u);
    }
}

TEST(ChatStream, LineThatIsNotUtf8BreaksTheStream) {
    // The second data line is not valid UTF-8, which a script cannot send.
    LocalServer server("/v1/chat/completions", [](httplib::Request const&, httplib::Response& response) {
        response.set_content("data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n\ndata: \xC3\x28\n\n",
                             "text/event-stream");
    });
    Recorded recorded;
    auto result = stream_chat_completion(server.client(), make_request(), nullptr, recorded.sink());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              core::CoreError::runtime("the stream from the backend broke: stream did not contain valid UTF-8"));
    EXPECT_EQ(recorded.events, (Events{"started", "token:ok"}));
}

TEST(ChatStream, CancellationIsHonouredBeforeTheServerAnswers) {
    std::atomic<bool> release{false};
    // The handler holds the response until release is raised after the call returns.
    LocalServer server("/v1/chat/completions", [&](httplib::Request const&, httplib::Response& response) {
        while (!release.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        response.set_content("data: [DONE]\n", "text/event-stream");
    });
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // Raises cancel after 100 ms; the jthread joins when it goes out of scope.
    std::jthread raiser([cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cancel->store(true);
    });
    Recorded recorded;
    auto const begun = std::chrono::steady_clock::now();
    auto stats = stream_chat_completion(server.client(), make_request(), cancel, recorded.sink());
    // Lets the held handler finish, so the server can shut down at the end of the test.
    release.store(true);
    ASSERT_TRUE(is_ok(stats));
    // The answer never arrived, so only the stop is reported, without "started".
    EXPECT_EQ(recorded.events, (Events{"stop:cancelled"}));
    // Not held until the server answers, which it does only after the call.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, test::kPatience);
}

TEST(RealServerChat, StreamsAnAnswerAndStopsWhenCancelled) {
    SKIP_WITHOUT_REAL_SERVER();
    if (!std::filesystem::exists(test::vocabulary()))
        GTEST_SKIP() << "no llama.cpp vocabulary at " << test::vocabulary() << " (scripts/build-llama-server)";
    TempDir dir;
    auto model = dir / "tiny.gguf";
    // A tiny model built on the shared vocabulary, with a minimal chat template that wraps each
    // role in markers.
    auto writer = quelvarn::test::tiny_llama_model(
        {test::vocabulary(), "{% for m in messages %}<|{{ m['role'] }}|>{{ m['content'] }}{% endfor %}<|assistant|>"});
    ASSERT_TRUE(is_ok(writer));
    ASSERT_TRUE(is_ok(writer->write(model)));
    auto program = check_backend_version(test::real_server());
    ASSERT_TRUE(is_ok(program));
    auto capabilities = probe_backend_capabilities(*program);
    ASSERT_TRUE(is_ok(capabilities));
    auto server = start_server({*program, *capabilities, model, "tiny", ServerPlan{512, 0, 2, 64, 64, true, "f16"}});
    ASSERT_TRUE(is_ok(server));

    auto request = make_request();
    request.options.max_tokens = 8;
    Recorded short_answer;
    auto stats = stream_chat_completion(bearer_header(*server), request, nullptr, short_answer.sink());
    ASSERT_TRUE(is_ok(stats));
    ASSERT_GE(short_answer.events.size(), 2u);
    EXPECT_EQ(short_answer.events.front(), "started");
    EXPECT_TRUE(short_answer.events.back().starts_with("stop:")) << short_answer.events.back();
    EXPECT_GT(stats->prompt_tokens, 0u);
    EXPECT_LE(stats->completion_tokens, 8u);

    // Raised at the first piece: the next line ends the stream, long before 400 tokens.
    request.options.max_tokens = 400;
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    Recorded cancelled;
    auto sink = cancelled.sink();
    stats = stream_chat_completion(bearer_header(*server), request, cancel, [&](GenerationEvent const& event) {
        sink(event);
        // Cancels on the first event that is not Started, so at most started, one piece and the
        // stop are recorded.
        if (!std::holds_alternative<generation_event::Started>(event.body))
            cancel->store(true);
    });
    ASSERT_TRUE(is_ok(stats));
    EXPECT_EQ(cancelled.events.back(), "stop:cancelled");
    EXPECT_LE(cancelled.events.size(), 3u);
    // The server is stopped explicitly so its shutdown result is checked as well.
    EXPECT_TRUE(is_ok(stop_server(std::move(*server))));
}

} // namespace
} // namespace quelvarn::llama
