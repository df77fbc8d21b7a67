// The runtime against the real llama-server on a tiny random-weight model: load, ready, a short
// generation, unload. Skips when the server or the vocabulary file is missing.

#include <gtest/gtest.h>

#include <llama/capabilities.h>
#include <llama/generation.h>
#include <llama/ownership.h>
#include <llama/runtime.h>
#include <platform/process_facts.h>
#include <test_support/gguf_writer.h>
#include <test_support/installed_model.h>

#include "runtime_fixture.h"

namespace quelvarn::llama {
namespace {

// Runs one InferenceRuntime through a whole model lifetime against the real llama-server.
TEST(RealRuntime, LoadsGeneratesAndUnloadsTheTinyModel) {
    SKIP_WITHOUT_REAL_SERVER();
    if (!std::filesystem::exists(test::vocabulary()))
        GTEST_SKIP() << "no llama.cpp vocabulary at " << test::vocabulary() << " (scripts/build-llama-server)";
    quelvarn::test::TempDir dir;
    auto writer = quelvarn::test::tiny_llama_model(
        {test::vocabulary(), "{% for m in messages %}<|{{ m['role'] }}|>{{ m['content'] }}{% endfor %}<|assistant|>"});
    ASSERT_TRUE(is_ok(writer));
    // The tiny model is installed like a downloaded one, so the runtime reaches it through the
    // model store and not by a bare path.
    ASSERT_TRUE(is_ok(quelvarn::test::install_model(dir / "models", {.id = "tiny"}, writer->bytes())));

    // Records of the spawned server go into the temporary folder. The final line clears this
    // global again.
    remember_backend_paths(dir / "backends", test::test_host());
    auto program = check_backend_version(test::real_server());
    ASSERT_TRUE(is_ok(program));
    auto capabilities = probe_backend_capabilities(*program);
    ASSERT_TRUE(is_ok(capabilities));
    InferenceRuntime runtime(std::make_shared<models::ModelProvider>(dir / "models"), test::roomy_machine(), *program,
                             *capabilities);

    auto loaded = runtime.start_model("tiny", false);
    ASSERT_TRUE(is_ok(loaded));
    // The context comes from the model's own header rather than from the plan's starting value.
    EXPECT_EQ(loaded->context_length, 512u); // the model's trained context
    EXPECT_EQ(loaded->thinking, ThinkingSupport::No);
    EXPECT_EQ(runtime.runtime_status(), RuntimeStatus(runtime_state::Ready{*loaded}));
    EXPECT_TRUE(platform::process_alive(loaded->pid));

    GenerationRequest request;
    request.request_id = "r";
    request.model_id = "tiny";
    request.messages.push_back({"", "", core::Role::User, "hello", 0, std::nullopt});
    request.options.max_tokens = 8;
    std::size_t stops = 0;
    auto stats = runtime.generate(request, [&](GenerationEvent const& event) {
        // The bool converts to 0 or 1, so this counts Stop events; exactly one must arrive for the
        // whole answer.
        stops += std::holds_alternative<generation_event::Stop>(event.body);
    });
    ASSERT_TRUE(is_ok(stats));
    EXPECT_EQ(stops, 1u);
    EXPECT_GT(stats->prompt_tokens, 0u);

    // Counted with the model's own vocabulary: Chinese characters it lacks take a token per byte.
    auto words = runtime.count_tokens("hello world");
    ASSERT_TRUE(is_ok(words));
    EXPECT_GE(*words, 2u);
    // Each of the four characters is 3 bytes in UTF-8, 12 bytes in all. The check only asks for at
    // least 8 tokens, which the per-byte fallback still clears.
    auto chinese = runtime.count_tokens("\u9f98\u9f98\u9f98\u9f98");
    ASSERT_TRUE(is_ok(chinese));
    EXPECT_GE(*chinese, 8u);

    auto released = runtime.release_model();
    ASSERT_TRUE(is_ok(released));
    // release_model gives back the pid of the server it stopped, the same one that start_model
    // reported.
    EXPECT_EQ(*released, loaded->pid);
    EXPECT_FALSE(platform::process_alive(loaded->pid));
    EXPECT_EQ(runtime.runtime_status(), RuntimeStatus(runtime_state::Idle{}));
    // With no model loaded, token counting has no server to ask and fails.
    EXPECT_FALSE(runtime.count_tokens("hello").has_value());
    remember_backend_paths(std::nullopt, std::nullopt);
}

} // namespace
} // namespace quelvarn::llama
