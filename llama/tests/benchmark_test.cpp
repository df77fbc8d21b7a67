// The benchmark and plug-in inference on a runtime whose program is the scripted stand-in server.
#include <llama/benchmark.h>
#include <llama/plugin_inference.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <core/companion.h>
#include <core/json.h>
#include <hardware/hardware_profile.h>
#include <llama/binary.h>
#include <llama/capabilities.h>
#include <llama/runtime.h>
#include <models/model_store.h>
#include <test_support/gguf_writer.h>
#include <test_support/installed_model.h>
#include <test_support/temp_dir.h>

#include "runtime_fixture.h"

namespace quelvarn::llama {
namespace {

using core::Json;
using Clock = std::chrono::steady_clock;

// A runtime over a temporary models folder; `load` brings model "m1" up on the stand-in.
struct BenchFixture {
    // Holds the models folder and the request log the server writes.
    quelvarn::test::TempDir dir;
    // Optional so the constructor can set it once the log path in dir is known.
    std::optional<quelvarn::test::ScopedEnv> script;
    std::shared_ptr<InferenceRuntime> runtime;

    // chat scripts the server's chat answers, and null keeps its default; load false leaves no
    // model loaded; program and capabilities let a test run a real server instead.
    explicit BenchFixture(Json chat = nullptr, bool load = true, std::optional<BackendProgram> program = {},
                          std::optional<BackendCapabilities> capabilities = {}) {
        Json behaviour = {{"request_log", (dir / "requests.jsonl").string()}};
        if (!chat.is_null())
            behaviour["chat"] = chat;
        // Set before the runtime exists, so the server processes it starts inherit the script.
        script.emplace("QUELVARN_FAKE_LLAMA_SCRIPT", behaviour.dump().c_str());
        auto store = std::make_shared<models::ModelProvider>(dir / "models");
        if (!program)
            program = BackendProgram{test::fake_server(), "llama.cpp b6110-fake"};
        ServerTimings timings;
        // A 10 ms health interval keeps the wait for a started server short.
        timings.health_interval = std::chrono::milliseconds(10);
        runtime = std::make_shared<InferenceRuntime>(store, test::roomy_machine(), *program, capabilities, timings);
        // Installs m1, makes it the dormant model and loads it, so tests start with a ready model.
        if (load) {
            install("m1");
            EXPECT_TRUE(is_ok(runtime->set_dormant_model("m1")));
            EXPECT_TRUE(is_ok(runtime->ensure_model_loaded()));
        }
    }

    // Unloads so the server process ends with the fixture; the result is ignored.
    ~BenchFixture() { (void)runtime->unload_model(); }

    void install(std::string const& id, std::string const& bytes = quelvarn::test::llama_header()) {
        ASSERT_TRUE(is_ok(quelvarn::test::install_model(dir / "models", {.id = id}, bytes)));
    }

    // The chat requests the stand-in received, in order.
    std::vector<Json> requests() {
        std::vector<Json> lines;
        std::ifstream in(dir / "requests.jsonl");
        // Each log line is a JSON record; only its body member is kept.
        for (std::string line; std::getline(in, line);)
            lines.push_back(Json::parse(line)["body"]);
        return lines;
    }
};

Json stream(std::vector<Json> events) {
    // One scripted answer: its events in order, then the end of the stream.
    return Json::array({{{"events", std::move(events)}, {"done", true}}});
}

TEST(Benchmark, AnswerLengthAndRate) {
    // These cases show the answer length held between 16 and 512, and 96 when no value is given.
    EXPECT_EQ(benchmark_answer_length(4u), 16u);
    EXPECT_EQ(benchmark_answer_length(2000u), 512u);
    EXPECT_EQ(benchmark_answer_length(100u), 100u);
    EXPECT_EQ(benchmark_answer_length(std::nullopt), 96u);

    struct Case {
        GenerationStats stats;
        std::optional<double> want;
    };
    // The numbers fit rate = completion tokens × 1000 / (second value − first value): 10 × 1000 /
    // 500 = 20 and 1 × 1000 / 250 = 4; zero elapsed time or zero tokens gives no rate.
    Case const cases[] = {
        {{100, 600, 5, 10}, 20.0},
        {{100, 100, 5, 10}, std::nullopt}, // first and last token in the same millisecond
        {{100, 600, 5, 0}, std::nullopt},
        {{0, 250, 5, 1}, 4.0},
    };
    for (auto const& c : cases)
        EXPECT_EQ(tokens_per_second(c.stats), c.want) << c.stats.total_ms << " " << c.stats.completion_tokens;
}

TEST(Benchmark, MeasuresTheReadyModelAndSamplesEverySixteenthToken) {
    std::vector<Json> events;
    // 300 tokens make the sampler run many times during one answer.
    for (int index = 0; index < 300; ++index)
        events.push_back({{"content", "t"}});
    events.push_back({{"finish_reason", "length"}});
    events.push_back({{"usage", {{"prompt_tokens", 12}, {"completion_tokens", 300}}}});
    BenchFixture fixture(stream(events));

    int samples = 0;
    std::uint64_t next = 1000;
    // The sampler returns 1010, 1020 and so on; the fifth call returns nothing and leaves next
    // unchanged, so 19 readings reach a peak of 1000 + 19 × 10 = 1190.
    auto result = benchmark_loaded_model(*fixture.runtime, 4u, [&]() -> std::optional<std::uint64_t> {
        ++samples;
        if (samples == 5)
            return std::nullopt; // an unreadable sample keeps the peak
        return next += 10;
    });
    ASSERT_TRUE(is_ok(result));
    EXPECT_EQ(samples, 20);
    EXPECT_EQ(result->peak_resident_bytes, 1000u + 19 * 10);
    EXPECT_EQ(result->model_id, "m1");
    EXPECT_EQ(result->accelerator, "cpu");
    EXPECT_EQ(result->profile, "balanced");
    EXPECT_EQ(result->prompt_tokens, 12u);
    EXPECT_EQ(result->completion_tokens, 300u);
    // 16 comes from benchmark_answer_length(4), and the request below carries it.
    EXPECT_EQ(result->max_tokens, 16u);

    auto json = benchmark_result_json(*result);
    std::vector<std::string> keys;
    for (auto const& [key, value] : json.items())
        keys.push_back(key);
    // Compares the keys in order, so the result JSON must keep the order in which they were
    // written.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"model_id", "backend", "profile", "accelerator", "context_length", "gpu_layers",
                                        "threads", "batch_size", "kv_cache_type", "load_ms", "prompt_tokens",
                                        "completion_tokens", "first_token_ms", "total_ms", "tokens_per_second",
                                        "peak_resident_bytes", "prompt", "max_tokens", "measured_at"}));
    EXPECT_EQ(json["prompt"], "List three facts about the Alps.");

    auto requests = fixture.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["max_tokens"], 16);
    EXPECT_EQ(requests[0]["temperature"], 0.0);
    EXPECT_EQ(requests[0]["messages"].back()["content"], "List three facts about the Alps.");

    // With the real sampler the stand-in's own resident memory is read.
    auto measured = benchmark_loaded_model(*fixture.runtime, std::nullopt);
    ASSERT_TRUE(is_ok(measured));
    EXPECT_GT(measured->peak_resident_bytes.value_or(0), 0u);
    EXPECT_EQ(fixture.requests().back()["max_tokens"], 96);
}

TEST(Benchmark, NeedsAReadyModel) {
    // No model is loaded, so the benchmark must fail before sending anything.
    BenchFixture fixture(nullptr, false);
    auto result = benchmark_loaded_model(*fixture.runtime, std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), core::CoreError::runtime("load a model before measuring it"));
    EXPECT_TRUE(fixture.requests().empty());
}

TEST(Benchmark, RealServerOnTheTinyModelMeasuresTokensPerSecond) {
    auto const server = test::real_server();
    auto const vocabulary = test::vocabulary();
    // Skips when the real server or its vocabulary file has not been built.
    if (!core::is_executable_file(server) || !std::filesystem::exists(vocabulary))
        GTEST_SKIP() << "needs llama-server and its vocabulary (scripts/build-llama-server)";
    auto program = check_backend_version(server);
    ASSERT_TRUE(is_ok(program));
    auto capabilities = probe_backend_capabilities(*program);
    ASSERT_TRUE(is_ok(capabilities));
    // Uses the real program and its probed capabilities in place of the fake server.
    BenchFixture fixture(nullptr, false, *program, *capabilities);
    auto model = quelvarn::test::tiny_llama_model(
        {vocabulary, "{% for m in messages %}<|{{ m['role'] }}|>{{ m['content'] }}{% endfor %}<|assistant|>"});
    ASSERT_TRUE(is_ok(model));
    fixture.install("tiny", model->bytes());
    ASSERT_TRUE(is_ok(fixture.runtime->start_model("tiny", false)));

    auto result = benchmark_loaded_model(*fixture.runtime, 4u);
    ASSERT_TRUE(is_ok(result));
    EXPECT_EQ(result->max_tokens, 16u);
    EXPECT_GT(result->prompt_tokens, 0u);
    EXPECT_GT(result->completion_tokens, 1u);
    EXPECT_GT(result->tokens_per_second.value_or(0), 0.0);
    EXPECT_GT(result->peak_resident_bytes.value_or(0), 0u);
    EXPECT_EQ(result->context_length, 512u);
}

TEST(PluginInference, AnswerTextWithoutReasoningAndTheDefaults) {
    // The reasoning event must not appear in the answer text.
    BenchFixture fixture(stream(
        {{{"reasoning", "hmm "}}, {{"content", "Hello"}}, {{"content", " there"}}, {{"finish_reason", "length"}}}));
    InferRequest request;
    // The white space around the prompt is trimmed before sending, as the last message shows.
    request.prompt = "  Say hello ";
    request.system = "Be brief.";
    auto answer = infer_for_plugin(*fixture.runtime, request);
    ASSERT_TRUE(is_ok(answer));
    EXPECT_EQ(answer->text, "Hello there");
    // finish_reason "length" maps to StopReason::MaxTokens.
    EXPECT_EQ(answer->stop_reason, StopReason::MaxTokens);
    EXPECT_FALSE(answer->mock);

    // A deadline that does not pass changes nothing.
    auto timed = infer_for_plugin(*fixture.runtime, request, Clock::now() + std::chrono::seconds(30));
    ASSERT_TRUE(is_ok(timed));
    EXPECT_EQ(timed->text, "Hello there");

    auto requests = fixture.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Without settings in the request, 1024 tokens and temperature 0.7 are sent.
    EXPECT_EQ(requests[0]["max_tokens"], 1024);
    EXPECT_NEAR(requests[0]["temperature"].get<double>(), 0.7, 1e-6);
    EXPECT_EQ(requests[0]["messages"].front()["content"], "Be brief.");
    EXPECT_EQ(requests[0]["messages"].back()["content"], "Say hello");
}

TEST(PluginInference, ADeadlineStopsTheGenerationWithTheTimeLimitText) {
    // The stall event keeps the stream open without ever ending it.
    BenchFixture fixture(stream({{{"content", "slow"}}, {{"stall", true}}}));
    InferRequest request;
    request.prompt = "tell a long story";
    // One deadline lies in the future and one has already passed; both must end with the same
    // error.
    for (auto const wait : {std::chrono::milliseconds(300), std::chrono::milliseconds(-10)}) {
        SCOPED_TRACE(wait.count());
        auto const started = Clock::now();
        auto answer = infer_for_plugin(*fixture.runtime, request, started + wait);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(),
                  core::CoreError::runtime("the plugin's time limit passed while the model was still answering"));
        // Ended at the deadline, not by the stalled answer (which never ends).
        EXPECT_LT(Clock::now() - started, test::kPatience);
        // After the deadline the generation is no longer counted or registered.
        EXPECT_EQ(fixture.runtime->generations_in_flight(), 0u);
        EXPECT_TRUE(test::RuntimeAccess::no_generation_registered(*fixture.runtime));
    }
}

TEST(PluginInference, NoModelIsAFailure) {
    BenchFixture fixture(nullptr, false);
    InferRequest request;
    request.prompt = "hi";
    auto answer = infer_for_plugin(*fixture.runtime, request);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, core::ErrorKind::Runtime);
    EXPECT_EQ(answer.error().text, "no model is loaded; choose one in Models");

    request.prompt = " ";
    // A prompt of only white space gives invalid input rather than the no-model error, so the
    // prompt is checked first.
    EXPECT_EQ(infer_for_plugin(*fixture.runtime, request).error().kind, core::ErrorKind::InvalidInput);
}

} // namespace
} // namespace quelvarn::llama
