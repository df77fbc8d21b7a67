// Finding and probing llama-server once: time limits on every probe, the kept answer of an unchanged
// program, and a runtime that starts the program only when something needs it.

#include <llama/backend_discovery.h>

#include <gtest/gtest.h>

#include <core/log.h>
#include <llama/backend_check.h>
#include <llama/runtime.h>
#include <test_support/program_script.h>
#include <test_support/temp_dir.h>

#include "runtime_fixture.h"
#include "test_programs.h"

namespace quelvarn::llama {
namespace {

using namespace std::chrono_literals;
using quelvarn::test::count_lines;
using quelvarn::test::ScopedEnv;
using quelvarn::test::TempDir;
using quelvarn::test::write_script;

// Short enough that a program that never answers costs the test little.
constexpr auto kShortLimit = 200ms;
// Where another probe must answer first: a loaded machine can take longer than the short limit to start
// even a shell script.
constexpr auto kAnsweringLimit = 5s;

// A server program that answers each of its three probes, except `hung`, which never ends.
void write_server(std::filesystem::path const& path, std::string_view hung) {
    write_script(path, "case \"$1\" in\n" + std::string(hung) +
                           ") exec sleep 300 ;;\n"
                           "--version) echo 'version: 6110 (abc)' >&2 ;;\n"
                           "--help) echo '-c, --ctx-size N'; echo '--port PORT' ;;\n"
                           "--list-devices) echo '  GPU0: card (8192 MiB, 1 MiB free)' ;;\n"
                           "esac\n");
}

TEST(ProbeLimit, EveryProbeEndsAProgramThatNeverAnswers) {
    TempDir dir;
    auto const program = dir / "llama-server";
    core::LogCapture capture;

    write_server(program, "--version");
    auto version = check_backend_version(program, kShortLimit);
    ASSERT_FALSE(version);
    EXPECT_EQ(version.error(), core::CoreError::runtime(program.string() + " did not answer within 200 ms"));
    auto const check = check_backend_program(program, kShortLimit);
    auto const* broken = std::get_if<backend_check::Broken>(&check);
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->detail, "did not answer within 200 ms");

    write_server(program, "--help");
    auto help = probe_capabilities({program, "llama.cpp 6110"}, kShortLimit);
    ASSERT_FALSE(help);
    EXPECT_EQ(help.error(), core::CoreError::runtime("cannot ask " + program.string() +
                                                     " what it supports: it did not answer within 200 ms"));

    // Without the device list the rest of the probe stands, but is not worth keeping.
    write_server(program, "--list-devices");
    auto devices = probe_capabilities({program, "llama.cpp 6110"}, kAnsweringLimit);
    ASSERT_TRUE(is_ok(devices));
    EXPECT_FALSE(devices->devices_answered);
    EXPECT_EQ(devices->capabilities.flags, (std::set<std::string>{"--ctx-size", "--port"}));
    EXPECT_EQ(devices->capabilities.accelerator_bytes, std::nullopt);
    auto warning = capture.find("cannot read the backend's devices");
    ASSERT_TRUE(warning);
    EXPECT_EQ(*warning->field("error"), program.string() + " did not answer within 5 s");
}

struct LoggedServer {
    TempDir dir;
    std::filesystem::path wrapper = dir / "bin" / "llama-server";
    std::filesystem::path log = dir / "started";
    std::filesystem::path cache = dir / "data" / "probes" / "llama-server.json";
    ScopedEnv named{"QUELVARN_LLAMA_SERVER", wrapper.c_str()};
    ScopedEnv script{"QUELVARN_FAKE_LLAMA_SCRIPT", "{}"};

    LoggedServer() { quelvarn::test::write_logging_wrapper(wrapper, log, test::fake_server()); }

    BackendDiscovery discovery(std::chrono::milliseconds limit = core::kProbeLimit) const {
        return {core::ProbeCache(cache), limit, std::nullopt};
    }
    std::size_t starts() const { return count_lines(log); }
};

TEST(BackendDiscovery, AnUnchangedProgramIsProbedOnceAndAChangedOneAgain) {
    LoggedServer server;
    auto const first = discover_backend(server.discovery());
    ASSERT_TRUE(first.program);
    EXPECT_EQ(first.program->path, server.wrapper);
    EXPECT_EQ(first.program->version, "llama.cpp 6110");
    ASSERT_TRUE(first.capabilities);
    EXPECT_EQ(server.starts(), 3u); // --version, --help, --list-devices

    core::LogCapture capture;
    EXPECT_EQ(discover_backend(server.discovery()), first);
    EXPECT_EQ(server.starts(), 3u);
    EXPECT_TRUE(capture.contains("inference backend found"));

    // Any change of the file (here its size and time) makes the kept answer stale.
    quelvarn::test::write_text_file(server.wrapper, quelvarn::test::read_text_file(server.wrapper) + "# changed\n");
    EXPECT_EQ(discover_backend(server.discovery()), first);
    EXPECT_EQ(server.starts(), 6u);

    // A kept file that is not ours is asked again and replaced.
    quelvarn::test::write_text_file(server.cache, "{\"answer\":");
    EXPECT_EQ(discover_backend(server.discovery()), first);
    EXPECT_EQ(server.starts(), 9u);
    EXPECT_EQ(discover_backend(server.discovery()), first);
    EXPECT_EQ(server.starts(), 9u);
}

TEST(BackendDiscovery, FailuresAreNotKept) {
    LoggedServer server;
    {
        ScopedEnv failing("QUELVARN_FAKE_LLAMA_SCRIPT", R"({"version_exit": 1})");
        core::LogCapture capture;
        for (int run = 0; run < 2; ++run)
            EXPECT_EQ(discover_backend(server.discovery()), FoundBackend{});
        EXPECT_EQ(server.starts(), 2u);
        EXPECT_TRUE(capture.contains("no inference backend available"));
    }
    // A program that never answers is named, and asked again next time.
    write_server(server.wrapper, "--version");
    core::LogCapture capture;
    EXPECT_EQ(discover_backend(server.discovery(kShortLimit)), FoundBackend{});
    auto warning = capture.find("no inference backend available");
    ASSERT_TRUE(warning);
    EXPECT_EQ(*warning->field("error"), "runtime error: " + server.wrapper.string() + " did not answer within 200 ms");
    EXPECT_FALSE(std::filesystem::exists(server.cache));
}

TEST(BackendDiscovery, TheRuntimeStartsTheProgramAtItsFirstNeed) {
    LoggedServer server;
    auto store = std::make_shared<models::ModelProvider>(server.dir / "models");
    InferenceRuntime runtime(store, test::roomy_machine(), server.discovery(), test::test_timings());
    EXPECT_EQ(runtime.busy_model(), std::nullopt);
    EXPECT_EQ(server.starts(), 0u);

    EXPECT_TRUE(std::holds_alternative<runtime_state::Idle>(runtime.runtime_status()));
    EXPECT_EQ(server.starts(), 3u);
    ASSERT_TRUE(runtime.program());
    EXPECT_EQ(runtime.diagnostics().backend_version, "llama.cpp 6110");
    ASSERT_TRUE(runtime.capabilities());
    EXPECT_EQ(server.starts(), 3u);

    // Another process over the same data folder finds the kept answer.
    InferenceRuntime next(store, test::roomy_machine(), server.discovery(), test::test_timings());
    EXPECT_EQ(next.program(), runtime.program());
    EXPECT_EQ(next.capabilities(), runtime.capabilities());
    EXPECT_TRUE(std::holds_alternative<runtime_state::Idle>(next.runtime_status()));
    EXPECT_EQ(server.starts(), 3u);
}

TEST(BackendDiscovery, ARuntimeWhoseProgramNeverAnswersIsNotConfigured) {
    TempDir dir;
    auto const program = dir / "llama-server";
    write_server(program, "--version");
    ScopedEnv named("QUELVARN_LLAMA_SERVER", program.c_str());
    InferenceRuntime runtime(std::make_shared<models::ModelProvider>(dir / "models"), test::roomy_machine(),
                             BackendDiscovery{std::nullopt, kShortLimit, std::nullopt}, test::test_timings());
    auto const status = runtime.runtime_status();
    auto const* missing = std::get_if<runtime_state::NotConfigured>(&status);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->reason, "runtime.backend_missing");
    EXPECT_EQ(runtime.program(), std::nullopt);
}

} // namespace
} // namespace quelvarn::llama
