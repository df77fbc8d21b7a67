#include <llama/server.h>

#include <csignal>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <core/log.h>
#include <llama/ownership.h>
#include <platform/process_facts.h>
#include <test_support/temp_dir.h>

#include "test_programs.h"

namespace quelvarn::llama {
namespace {

using namespace std::chrono_literals;
using quelvarn::test::ScopedEnv;
using quelvarn::test::TempDir;
using Args = std::vector<std::string>;

TEST(ServerArguments, FixedOrderAndProbedOptions) {
    // The positional plan maps to context 8192, 99 GPU layers, 6 threads, batch 512, ubatch 128,
    // flash attention on and an "f16" cache type, as the expected arguments below show.
    ServerPlan plan{8192, 99, 6, 512, 128, true, "f16"};
    std::vector<std::string> dropped;
    auto all = server_arguments(BackendCapabilities::accept_everything(), "/m/model.gguf", 4242, plan, dropped);
    // With every option accepted, the order is fixed: model, host and port, then the plan's
    // values, `--parallel` pinned to 1, the two switches, and flash attention last. The "f16"
    // cache type adds no cache options.
    EXPECT_EQ(all, (Args{"--model",      "/m/model.gguf", "--host",         "127.0.0.1", "--port",     "4242",
                         "--ctx-size",   "8192",          "--n-gpu-layers", "99",        "--threads",  "6",
                         "--batch-size", "512",           "--ubatch-size",  "128",       "--parallel", "1",
                         "--no-webui",   "--no-slots",    "--flash-attn",   "on"}));
    // `dropped` collects the wanted options that the backend does not accept, so it stays empty
    // when everything is accepted.
    EXPECT_TRUE(dropped.empty());

    // Each case checks only the end of the argument list, plus the dropped options in the order
    // they were reported.
    struct Case {
        std::string name;
        std::set<std::string> flags;
        std::string cache_type;
        bool flash;
        Args want_tail;
        Args want_dropped;
    };
    // Only these options are probed. Model, host and port are absent, and no case ever reports
    // them as dropped.
    std::set<std::string> const every{"--ctx-size",    "--n-gpu-layers", "--threads",     "--batch-size",
                                      "--ubatch-size", "--parallel",     "--no-webui",    "--no-slots",
                                      "--flash-attn",  "--cache-type-k", "--cache-type-v"};
    auto without = [&](std::string_view name) {
        auto flags = every;
        flags.erase(std::string(name));
        return flags;
    };
    // Without `--cache-type-v`, both cache options are left out and the drop is reported under
    // `--cache-type-k`. In "sentinel among others", `__all__` next to another name does not accept
    // everything: only `--threads` survives, and the disabled flash attention and the "f16" cache
    // are not reported as dropped.
    Case const cases[] = {
        {"q8_0 cache", every, "q8_0", true, {"on", "--cache-type-k", "q8_0", "--cache-type-v", "q8_0"}, {}},
        {"no v option", without("--cache-type-v"), "q8_0", true, {"--flash-attn", "on"}, {"--cache-type-k"}},
        {"no flash option", without("--flash-attn"), "f16", true, {"--no-webui", "--no-slots"}, {"--flash-attn"}},
        {"flash off", every, "f16", false, {"--no-webui", "--no-slots"}, {}},
        {"sentinel among others",
         {"__all__", "--threads"},
         "f16",
         false,
         {"--threads", "6"},
         {"--ctx-size", "--n-gpu-layers", "--batch-size", "--ubatch-size", "--parallel", "--no-webui", "--no-slots"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        plan.kv_cache_type = c.cache_type;
        plan.flash_attention = c.flash;
        dropped.clear();
        // Model "/m" and port 1 are placeholders, because only the tail and the dropped list are
        // compared.
        auto args = server_arguments({std::nullopt, "v", c.flags}, "/m", 1, plan, dropped);
        ASSERT_GE(args.size(), c.want_tail.size());
        // This builds a copy of the last `want_tail.size()` arguments. For a two-item tail it
        // takes `args.end() - 2` up to the end.
        EXPECT_EQ(Args(args.end() - static_cast<long>(c.want_tail.size()), args.end()), c.want_tail);
        EXPECT_EQ(dropped, c.want_dropped);
    }
}

TEST(ParseProps, Table) {
    struct Case {
        std::string_view body;
        ServerProps want;
    };
    // Nested `n_ctx` wins over the top-level one (4096 over 1). Top-level `model_path` wins over
    // the nested `model` ("/a" over "/b"), and each falls back to the other source when its own is
    // missing. An out-of-range, negative or fractional `n_ctx`, a non-string path or a non-object
    // root still parses, but yields empty props.
    Case const cases[] = {
        {R"({"default_generation_settings":{"n_ctx":4096}})", {4096, std::nullopt}},
        {R"({"default_generation_settings":{"n_ctx":4096,"model":"/b"},"n_ctx":1,"model_path":"/a"})", {4096, "/a"}},
        {R"({"default_generation_settings":{"model":"/b"},"n_ctx":2048})", {2048, "/b"}},
        {R"({"n_ctx":4294967296})", {}},
        {R"({"n_ctx":-1})", {}},
        {R"({"n_ctx":1.5})", {}},
        {R"({"model_path":7})", {}},
        {R"([1,2])", {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        auto props = parse_props(c.body);
        ASSERT_TRUE(is_ok(props));
        EXPECT_EQ(*props, c.want);
    }
    // Only a body that is not JSON is an error, and its text carries a fixed prefix.
    auto bad = parse_props("not json");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().text.starts_with("unreadable /props response: ")) << bad.error().text;
}

TEST(ServerLogTail, KeepsTheNewest400Lines) {
    ServerLogTail tail;
    // An empty tail gives an empty string, not an error.
    EXPECT_EQ(tail.last_lines(12), "");
    for (int line = 1; line <= 1000; ++line)
        tail.push_line(std::to_string(line));
    auto lines = tail.lines();
    // Only the newest 400 of the 1000 lines are kept, so the oldest one left is 1000 - 400 + 1 =
    // 601.
    ASSERT_EQ(lines.size(), 400u);
    EXPECT_EQ(lines.front(), "601");
    // `last_lines` joins with newlines and adds no trailing newline.
    EXPECT_EQ(tail.last_lines(3), "998\n999\n1000");
}

TEST(ReadBackendOutput, SplitsLinesAndGoesOnAfterInvalidUtf8) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    core::UniqueFd write_end(fds[1]);
    auto tail = std::make_shared<ServerLogTail>();
    // The completion is signalled when the reader finishes, which the test waits on after closing
    // the write end.
    auto completion = std::make_shared<ReaderCompletion>(1);
    std::thread reader(read_backend_output, core::UniqueFd(fds[0]), tail, completion);
    // The carriage return before the newline is stripped. The second line carries two invalid
    // bytes.
    ASSERT_TRUE(is_ok(core::write_all(write_end.get(), "first\r\n\xff\xfe bad\n")));
    // Waiting for both lines before writing more shows that the reader kept running after the
    // invalid line.
    ASSERT_TRUE(test::eventually([&] { return tail->lines().size() == 2; }, test::kPatience));
    // The writer must not meet a closed pipe after the invalid line.
    ASSERT_TRUE(is_ok(core::write_all(write_end.get(), std::string(20000, 'x') + "\nlast")));
    // Closing the write end gives the reader end-of-file, which flushes "last" even though no
    // newline follows it.
    write_end.reset();
    EXPECT_TRUE(completion->wait_for(test::kPatience));
    reader.join();
    auto lines = tail->lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "first");
    // Each of the two invalid bytes becomes the same three-byte sequence, and the rest of the line
    // is kept.
    EXPECT_EQ(lines[1], "\xEF\xBF\xBD\xEF\xBF\xBD bad");
    // A 20000-byte line is kept whole rather than split or cut.
    EXPECT_EQ(lines[2].size(), 20000u);
    EXPECT_EQ(lines[3], "last");
}

TEST(MakeAccessKey, SixtyFourFreshHexDigits) {
    auto first = make_access_key();
    auto second = make_access_key();
    ASSERT_TRUE(is_ok(first));
    ASSERT_TRUE(is_ok(second));
    EXPECT_EQ(first->size(), 64u);
    EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
    // Two calls give different keys, so the key is not fixed or cached.
    EXPECT_NE(*first, *second);
}

// Starts the fake server with a script in a fresh data folder.
class FakeServerTest : public ::testing::Test {
protected:
    TempDir m_dir;
    // Backend records go here through `SetUp`, so every test has a record file of its own.
    std::filesystem::path m_records = m_dir / "backends";
    // `start_for` points each start at this counter. A test changes it to cancel a start.
    std::atomic<std::uint64_t> m_unload_counter{0};

    // This must run before any start, so the records land in this test's folder.
    void SetUp() override { remember_backend_paths(m_records, test::test_host()); }
    // This clears the setting, so later tests do not write into a folder that has been removed.
    void TearDown() override { remember_backend_paths(std::nullopt, std::nullopt); }

    ServerStart start_for(std::string const& model_id = "tiny") {
        ServerStart start;
        start.program = {test::fake_server(), "llama.cpp 6110"};
        start.capabilities = BackendCapabilities::accept_everything();
        start.model_path = m_dir / "model.gguf";
        start.model_id = model_id;
        // The plan is context 1024, no GPU layers, 2 threads, batch 256, ubatch 64, flash
        // attention on and a "q8_0" cache.
        start.plan = ServerPlan{1024, 0, 2, 256, 64, true, "q8_0"};
        start.unload_counter = &m_unload_counter;
        start.timings.health_interval = 20ms;
        return start;
    }

    std::vector<BackendRecord> records() {
        auto path = backend_records_path();
        // With no record path set, the list is empty rather than an error.
        return path ? read_backend_records(*path) : std::vector<BackendRecord>{};
    }

    // The stand-in's /health answers so far (its "health_log"): status and the monotonic clock's
    // microseconds when it answered. A line still being written is not counted.
    struct HealthAnswer {
        int status;
        std::int64_t at_us;
    };
    std::filesystem::path const m_health_log = m_dir / "health.log";
    std::vector<HealthAnswer> health_answers() const {
        std::vector<HealthAnswer> answers;
        auto const text = core::read_file(m_health_log).value_or("");
        // The text is cut after the last newline. With no newline, `rfind` gives npos, and npos +
        // 1 wraps to 0, leaving an empty string.
        std::istringstream lines(text.substr(0, text.rfind('\n') + 1));
        // Parsing stops at the first pair that does not read as two numbers.
        for (HealthAnswer answer{}; lines >> answer.status >> answer.at_us;)
            answers.push_back(answer);
        return answers;
    }
};

std::string proc_text(std::uint32_t pid, std::string_view name) {
    // The result is empty when the process's file cannot be read, for example after it has exited.
    return core::read_file(fmt::format("/proc/{}/{}", pid, name)).value_or("");
}

TEST_F(FakeServerTest, StartHealthPropsAndStop) {
    ScopedEnv script("QUELVARN_FAKE_LLAMA_SCRIPT", nullptr);
    // The inherited key lets the test show that the child's environment gets a replacement value.
    ScopedEnv outer_key("LLAMA_API_KEY", "inherited-key-must-be-replaced");
    // A descriptor opened without close-on-exec (as a careless library might) must not reach the server.
    auto leaked = ::open((m_dir / "leak").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(leaked, 0);
    core::LogCapture capture;

    auto server = start_server(start_for());
    ::close(leaked);
    ASSERT_TRUE(is_ok(server));
    auto const pid = server->pid();
    EXPECT_TRUE(platform::process_alive(pid));
    // The record holds the pid, the process start time, the program path and the port.
    EXPECT_EQ(records(), (std::vector<BackendRecord>{{pid, platform::process_identity(pid)->start_time,
                                                      test::fake_server().string(), server->port()}}));

    auto const& key = server->access_key();
    // The key must not appear in the command line, which other local users can read, but must
    // appear in the environment as a whole NUL-terminated entry.
    EXPECT_EQ(proc_text(pid, "cmdline").find(key), std::string::npos);
    EXPECT_NE(proc_text(pid, "environ").find("LLAMA_API_KEY=" + key + '\0'), std::string::npos);
    EXPECT_EQ(proc_text(pid, "environ").find("inherited-key"), std::string::npos);
    // No open descriptor of the child may point into the temporary folder, which shows the leaked
    // file never reached it.
    for (auto const& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid))) {
        std::error_code error;
        auto target = std::filesystem::read_symlink(entry.path(), error).string();
        EXPECT_EQ(target.find(m_dir.path().string()), std::string::npos) << target;
    }
    // Every field of every log record is searched, so the key never reaches the logs.
    for (auto const& record : capture.records())
        for (auto const& field : record.fields)
            EXPECT_EQ(field.value.find(key), std::string::npos) << record.message;

    auto props = fetch_props(bearer_header(*server));
    ASSERT_TRUE(is_ok(props));
    EXPECT_EQ(props->n_ctx, 4096u);
    EXPECT_EQ(props->model_path, (m_dir / "model.gguf").string());
    // The same request without the bearer header must be refused with 401.
    auto refused = http_get(backend_base_url(server->port()), "/props");
    ASSERT_TRUE(is_ok(refused));
    EXPECT_EQ(refused->status, 401);
    // While the child runs, there is no exit status.
    EXPECT_FALSE(server_exit_status(*server));
    EXPECT_TRUE(capture.contains("the backend is serving"));
    EXPECT_EQ(*capture.find("starting the inference backend")->field("context"), "1024");

    ASSERT_TRUE(is_ok(stop_server(std::move(*server))));
    EXPECT_FALSE(platform::process_alive(pid));
    // Stopping the only server removes the record file itself, not just its entry.
    EXPECT_FALSE(std::filesystem::exists(*backend_records_path()));
    EXPECT_TRUE(capture.contains("the inference backend stopped"));
    EXPECT_FALSE(capture.contains("backend dropped while running; killing it"));
}

TEST_F(FakeServerTest, ExitWhileLoadingReportsStatusAndLastOutput) {
    std::string thousand_lines = "[";
    // This builds a JSON array of 1000 output lines for the "long output" case.
    for (int line = 1; line <= 1000; ++line)
        thousand_lines += fmt::format("{}\"line {}\"", line > 1 ? "," : "", line);
    thousand_lines += "]";
    struct Case {
        std::string name;
        std::string script;
        std::string want;
    };
    std::string last_twelve;
    for (int line = 989; line <= 1000; ++line)
        last_twelve += fmt::format("{}line {}", line > 989 ? "\n" : "", line);
    // A silent exit ends the message at "Last output:\n". A death by signal reports status -1.
    Case const cases[] = {
        {"silent exit", R"({"quiet": true, "never_healthy": true, "exit_after_ms": 50})",
         "the backend exited with status 1 while loading tiny. Last output:\n"},
        {"exit code and output", R"({"quiet": true, "never_healthy": true, "exit_after_ms": 100, "exit_status": 7,
                                    "startup_output": ["error: bad model", "ggml: giving up"]})",
         "the backend exited with status 7 while loading tiny. Last output:\nerror: bad model\nggml: giving up"},
        {"signal", R"({"quiet": true, "never_healthy": true, "exit_after_ms": 50, "kill_signal": 9})",
         "the backend exited with status -1 while loading tiny. Last output:\n"},
        {"long output",
         R"({"quiet": true, "never_healthy": true, "exit_after_ms": 200, "startup_output": )" + thousand_lines + "}",
         "the backend exited with status 1 while loading tiny. Last output:\n" + last_twelve},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv script("QUELVARN_FAKE_LLAMA_SCRIPT", c.script.c_str());
        auto server = start_server(start_for());
        ASSERT_FALSE(server);
        EXPECT_EQ(server.error(), core::CoreError::runtime(c.want).with("reason", "exited_while_loading"));
        // A failed start leaves no record behind.
        EXPECT_TRUE(records().empty());
    }
}

// Another program may take the port between our choice and the child's bind, and answer /health as a
// server would; the start must not take it for our child. The squatter raises the unload counter as it
// answers /props, so the start has judged that answer before it ends.
TEST_F(FakeServerTest, AnotherProgramOnThePortIsNotTakenForTheServer) {
    struct Case {
        std::string name;
        int status;
        std::string props;
    };
    Case const cases[] = {
        {"a server with another key", 401, R"({"error":{"code":401,"message":"Invalid API Key"}})"},
        {"a server without a key for another model", 200, R"({"model_path":"/elsewhere/other.gguf"})"},
    };
    auto const port_file = m_dir / "port";
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(port_file);
        auto const script = fmt::format(R"({{"no_listen": true, "port_file": "{}"}})", port_file.string());
        ScopedEnv env("QUELVARN_FAKE_LLAMA_SCRIPT", script.c_str());
        httplib::Server squatter;
        std::atomic<int> props_answers{0};
        std::atomic<bool> gave_up{false};
        squatter.Get("/health", [](httplib::Request const&, httplib::Response& response) {
            response.set_content(R"({"status":"ok"})", "application/json");
        });
        squatter.Get("/props", [&](httplib::Request const&, httplib::Response& response) {
            response.status = c.status;
            response.set_content(c.props, "application/json");
            ++props_answers;
            ++m_unload_counter;
        });
        std::thread squatting([&] {
            std::string port;
            if (test::eventually([&] { return std::filesystem::exists(port_file); }, test::kPatience))
                port = core::read_file(port_file).value_or("");
            // If the port never appears or the bind fails, the thread still raises the counter, so
            // the start is cancelled instead of waiting out its limit.
            if (port.empty() || !squatter.bind_to_port("127.0.0.1", std::stoi(port))) {
                gave_up = true;
                ++m_unload_counter;
                return;
            }
            squatter.listen_after_bind();
        });
        auto start = start_for();
        // The counter is taken just before the start, so only later changes cancel it.
        start.counter_at_start = m_unload_counter;
        auto server = start_server(start);
        // A stop before the squatter listens would be lost and leave it listening for good.
        EXPECT_TRUE(test::eventually([&] { return gave_up || squatter.is_running(); }, test::kPatience));
        // `stop` must come before `join`, or the listening thread would never return.
        squatter.stop();
        squatting.join();
        ASSERT_FALSE(server);
        EXPECT_EQ(server.error(), core::CoreError::runtime("model loading was stopped"));
        // At least one `/props` answer shows that the start questioned the squatter instead of
        // trusting `/health`.
        EXPECT_GE(props_answers, 1);
        EXPECT_TRUE(records().empty());
    }
}

TEST_F(FakeServerTest, UnloadAndTimeLimitEndTheStart) {
    ScopedEnv script("QUELVARN_FAKE_LLAMA_SCRIPT", R"({"never_healthy": true})");
    // The counter is 1, while `start_for` leaves `counter_at_start` at its default, so the start
    // sees a change at once.
    m_unload_counter = 1;
    auto early = start_server(start_for()); // the counter moved before the start
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error(), core::CoreError::runtime("model loading was stopped"));

    // Released while the health loop waits for the server, not before the start began.
    auto const waiting = fmt::format(R"({{"never_healthy": true, "health_log": "{}"}})", m_health_log.string());
    ScopedEnv waiting_script("QUELVARN_FAKE_LLAMA_SCRIPT", waiting.c_str());
    auto start = start_for();
    // This matches the counter's current value, so only the release thread's increment can stop
    // this start.
    start.counter_at_start = 1;
    std::thread release([this] {
        // The wait for a logged health answer makes sure the increment lands during polling.
        test::eventually([&] { return !health_answers().empty(); }, test::kPatience);
        ++m_unload_counter;
    });
    auto stopped = start_server(start);
    release.join();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), core::CoreError::runtime("model loading was stopped"));
    EXPECT_TRUE(records().empty());

    start = start_for("slow-model");
    start.counter_at_start = m_unload_counter;
    // A 1-second limit ends a start that is never healthy. The error carries the reason and the
    // number of seconds.
    start.timings.load_limit = 1s;
    auto timed_out = start_server(start);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error(), core::CoreError::runtime("slow-model did not finish loading within 1 seconds")
                                     .with("reason", "load_time_limit")
                                     .with("seconds", 1));
    EXPECT_TRUE(records().empty());
}

TEST_F(FakeServerTest, AHealthCheckThatNeverAnswersEndsAtTheStartLimit) {
    ScopedEnv script("QUELVARN_FAKE_LLAMA_SCRIPT", R"({"health_hangs": true})");
    auto start = start_for("silent-model");
    start.timings.load_limit = 1s;
    // A request's own limit far beyond the wait below: only the start's limit can end it in time.
    start.timings.health_request_limit = 1h;
    auto const began = std::chrono::steady_clock::now();
    auto silent = start_server(start);
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error(), core::CoreError::runtime("silent-model did not finish loading within 1 seconds")
                                  .with("reason", "load_time_limit")
                                  .with("seconds", 1));
    // The health check is given up at the start's limit, not waited for (it never answers).
    EXPECT_LT(std::chrono::steady_clock::now() - began, test::kPatience);
    EXPECT_TRUE(records().empty());
}

// The stand-in says "Loading model" until the test lets it serve. The start waits through every such
// answer, and its load time covers them all: the stand-in's clock is the same monotonic clock, so the
// span from its first answer to its 200 lies inside what the start measured.
TEST_F(FakeServerTest, SlowStartWaitsForHealth) {
    auto const loaded = m_dir / "loaded";
    auto const script =
        fmt::format(R"({{"loading_until_file": "{}", "health_log": "{}"}})", loaded.string(), m_health_log.string());
    ScopedEnv env("QUELVARN_FAKE_LLAMA_SCRIPT", script.c_str());
    std::thread loader([&] {
        // Several loading answers, so the start has waited through more than one pass.
        test::eventually([&] { return health_answers().size() >= 3; }, test::kPatience);
        quelvarn::test::write_text_file(loaded, "");
    });
    auto server = start_server(start_for());
    loader.join();
    ASSERT_TRUE(is_ok(server));
    auto const answers = health_answers();
    ASSERT_GE(answers.size(), 4u);
    for (std::size_t index = 0; index + 1 < answers.size(); ++index)
        EXPECT_EQ(answers[index].status, 503) << index;
    EXPECT_EQ(answers.back().status, 200);
    // For answers at 1,000,000 and 1,250,000 microseconds this gives 250 ms, and the measured load
    // time must be at least that.
    auto const loading_ms = static_cast<std::uint64_t>((answers.back().at_us - answers.front().at_us) / 1000);
    EXPECT_GE(server->load_ms(), loading_ms);
}

TEST_F(FakeServerTest, StopKillsAServerThatIgnoresSigterm) {
    ScopedEnv script("QUELVARN_FAKE_LLAMA_SCRIPT", R"({"ignore_sigterm": true})");
    core::LogCapture capture;
    auto server = start_server(start_for());
    ASSERT_TRUE(is_ok(server));
    auto pid = server->pid();
    ServerTimings timings;
    // The grace period is kept short, so a server that ignores SIGTERM is killed quickly.
    timings.stop_grace = 300ms;
    ASSERT_TRUE(is_ok(stop_server(std::move(*server), timings)));
    EXPECT_TRUE(capture.contains("the backend ignored the stop request; killing it"));
    EXPECT_FALSE(platform::process_alive(pid));
    EXPECT_TRUE(records().empty());
}

TEST_F(FakeServerTest, ExitStatusOfADeadServerAndItsStop) {
    ScopedEnv script("QUELVARN_FAKE_LLAMA_SCRIPT", nullptr);
    core::LogCapture capture;
    auto server = start_server(start_for());
    ASSERT_TRUE(is_ok(server));
    ::kill(static_cast<pid_t>(server->pid()), SIGKILL);
    ASSERT_TRUE(test::eventually([&] { return server_exit_status(*server).has_value(); }, test::kPatience));
    // A death by signal reads as status -1 once the exit has been collected.
    EXPECT_EQ(server_exit_status(*server), -1);
    // The record stays after the child dies and is only removed by `stop_server`.
    ASSERT_FALSE(records().empty());
    ASSERT_TRUE(is_ok(stop_server(std::move(*server))));
    EXPECT_TRUE(records().empty());
    EXPECT_TRUE(capture.contains("the inference backend stopped"));
    // Stopping a server that has already died logs a normal stop, not a kill.
    EXPECT_FALSE(capture.contains("the backend ignored the stop request; killing it"));
}

TEST_F(FakeServerTest, DroppingARunningServerKillsIt) {
    ScopedEnv script("QUELVARN_FAKE_LLAMA_SCRIPT", nullptr);
    core::LogCapture capture;
    std::uint32_t pid = 0;
    {
        auto server = start_server(start_for());
        ASSERT_TRUE(is_ok(server));
        pid = server->pid();
    }
    EXPECT_FALSE(platform::process_alive(pid));
    EXPECT_TRUE(records().empty());
    auto warning = capture.find("backend dropped while running; killing it");
    ASSERT_TRUE(warning);
    EXPECT_EQ(*warning->field("pid"), std::to_string(pid));
}

TEST_F(FakeServerTest, TwoServersShareTheRecordFile) {
    ScopedEnv script("QUELVARN_FAKE_LLAMA_SCRIPT", nullptr);
    auto first = start_server(start_for("one"));
    auto second = start_server(start_for("two"));
    ASSERT_TRUE(is_ok(first));
    ASSERT_TRUE(is_ok(second));
    EXPECT_EQ(records().size(), 2u);
    ASSERT_TRUE(is_ok(stop_server(std::move(*first))));
    // Stopping one server removes only its own entry from the shared file.
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records()[0].pid, second->pid());
    ASSERT_TRUE(is_ok(stop_server(std::move(*second))));
    EXPECT_FALSE(std::filesystem::exists(*backend_records_path()));
}

TEST(StartServer, ProgramThatCannotStart) {
    TempDir dir;
    ServerStart start;
    // No program exists at this path inside the empty temporary folder, so the launch fails.
    start.program = {dir / "llama-server", "v"};
    start.capabilities = BackendCapabilities::accept_everything();
    start.model_id = "m";
    auto server = start_server(start);
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().kind, core::ErrorKind::Runtime);
    // The error names the program path, followed by the reason the launch failed.
    EXPECT_TRUE(server.error().text.starts_with("cannot start " + (dir / "llama-server").string() + ": "));
}

} // namespace
} // namespace quelvarn::llama
