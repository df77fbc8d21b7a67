// run_benchmark through the headless harness, with the stand-in as the program the setup hook finds.
#include <gtest/gtest.h>

#include <core/json.h>
#include <test_support/command_harness_client.h>
#include <test_support/temp_dir.h>

#include "commands_chat_fixture.h"
#include "test_paths.h"

namespace quelvarn::desktop::commands {
namespace {

using core::Json;

TEST(Benchmark, RunBenchmarkCommandThroughTheHarness) {
    quelvarn::test::TempDir dir;
    quelvarn::test::ScopedEnv program("QUELVARN_LLAMA_SERVER", QUELVARN_FAKE_LLAMA_SERVER);
    quelvarn::test::ScopedEnv script("QUELVARN_FAKE_LLAMA_SCRIPT", "{}");
    chat_fixture::install_model_header(dir / "data" / "models", "m");

    auto session = quelvarn::test::HarnessSession::start(dir / "data");
    ASSERT_TRUE(is_ok(session));
    // Before start_runtime, the command is refused under "err" with a runtime code.
    auto early = session->call("run_benchmark");
    ASSERT_TRUE(is_ok(early));
    EXPECT_EQ((*early)["err"],
              (core::OrderedJson{{"code", "runtime"}, {"message", "runtime error: load a model before measuring it"}}));
    ASSERT_TRUE(is_ok(session->call("start_runtime", Json{{"modelId", "m"}})));
    // 2000 tokens are asked for, but the reply reports max_tokens 512, with the fixed prompt and
    // the loaded model's id.
    auto measured = session->call("run_benchmark", Json{{"maxTokens", 2000}});
    ASSERT_TRUE(is_ok(measured));
    ASSERT_TRUE(measured->contains("ok")) << measured->dump();
    EXPECT_EQ((*measured)["ok"]["prompt"], "List three facts about the Alps.");
    EXPECT_EQ((*measured)["ok"]["max_tokens"], 512);
    EXPECT_EQ((*measured)["ok"]["model_id"], "m");
    // A negative count is refused with a plain string error rather than a code object.
    auto bad = session->call("run_benchmark", Json{{"maxTokens", -1}});
    ASSERT_TRUE(is_ok(bad));
    EXPECT_TRUE((*bad)["err"].is_string());
    ASSERT_TRUE(is_ok(session->finish()));
}

} // namespace
} // namespace quelvarn::desktop::commands
