// The headless command harness: builds AppState over a data folder with the window's own setup code
// and a headless application handle, then serves page commands read from standard input.
//
//   quelvarn-command-harness <data folder> [arguments…]
//
// Further arguments are not read by the harness; they stay in the process's argument list, where
// app_info finds "--open". Logging goes to standard error (filter from QUELVARN_LOG, no colour).
// QUELVARN_TEST_AUDIO_WAV, when set, names a WAV file that plays in place of the microphone.
// QUELVARN_TEST_PROBE_LIMIT_MS, when set, replaces the 10 s that a companion program may take to
// answer one probe, so tests of a program that never answers end soon.
//
// Standard input: one request per line, {"cmd": name, "args": object (may be absent or null),
// "id": integer (optional; defaults to the request's 1-based number)}. Blank lines are skipped.
// Standard output, one compact JSON object per line, in the order things happen:
//   {"id":n,"ok":value}      the command's result
//   {"id":n,"err":value}     its rejection: a {code, message} object, or the framework's failure string
//                            (a request line the harness cannot read gets "harness: …")
//   {"event":name,"payload":value}   every event the back end emits
// Replies of pool commands come when their bodies end, so they may overtake earlier requests. At the
// end of input the harness waits for every outstanding reply, runs the exit handling and ends with
// status 0. A failed start-up ends with status 1 (its reason on standard error); wrong use with 2.
//
// Like the application, the harness also plays the guard of the inference servers it starts and the
// worker that reads one PDF, and remembers its own path for the latter:
//   quelvarn-command-harness __quelvarn-backend-guard <parent pid> <server pid> <server start time>
//   quelvarn-command-harness __quelvarn-pdf-worker text|pages|preview <path>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include <core/json.h>
#include <core/log.h>
#include <desktop/commands/dispatcher.h>
#include <desktop/state/exit_handling.h>
#include <desktop/state/setup.h>
#include <documents/pdf_worker.h>
#include <llama/guard.h>
#include <platform/current_exe.h>
#include <platform/recorded_audio_host.h>
#include <test_support/headless_app_handle.h>

namespace {

using quelvarn::core::OrderedJson;
namespace core = quelvarn::core;
namespace desktop = quelvarn::desktop;

std::mutex g_output_mutex;

void print_line(OrderedJson const& line) {
    std::lock_guard lock(g_output_mutex);
    std::cout << core::dump_compact(line) << '\n' << std::flush;
}

// {"event":name,"payload":value}, written around the payload's own text rather than a copy of it.
void print_event(quelvarn::test::HeadlessAppHandle::Event const& event) {
    auto line = R"({"event":)" + core::dump_compact(OrderedJson(event.name)) + R"(,"payload":)" +
                core::dump_compact(event.payload) + "}\n";
    std::lock_guard lock(g_output_mutex);
    std::cout << line << std::flush;
}

struct Request {
    OrderedJson id;
    std::string command;
    core::Json args = core::Json::object();
};

core::Result<Request> read_request(std::string const& line, std::int64_t number) {
    Request request;
    request.id = number;
    auto json = TRY(core::parse_json_strict(line));
    if (!json.is_object())
        return core::fail(core::CoreError::invalid_input("a request must be a JSON object"));
    if (auto const* id = core::find_member(json, "id")) {
        if (!id->is_number_integer())
            return core::fail(core::CoreError::invalid_input("\"id\" must be an integer"));
        request.id = id->get<std::int64_t>();
    }
    auto const* command = core::find_member(json, "cmd");
    if (!command || !command->is_string())
        return core::fail(core::CoreError::invalid_input("\"cmd\" must be a string"));
    request.command = command->get<std::string>();
    // Moved, not copied: a copy walks the whole value once more.
    if (auto args = json.find("args"); args != json.end() && !args->is_null())
        request.args = std::move(*args);
    return request;
}

OrderedJson reply_line(OrderedJson id, quelvarn::platform::CommandReply const& reply) {
    OrderedJson line = OrderedJson::object();
    line["id"] = std::move(id);
    line[reply.ok ? "ok" : "err"] = reply.value;
    return line;
}

class Harness {
public:
    explicit Harness(std::filesystem::path data_dir)
        : m_data_dir(std::move(data_dir))
        , m_handle([](quelvarn::test::HeadlessAppHandle::Event const& event) { print_event(event); },
                   quelvarn::test::HeadlessAppHandle::Kept::None) {}

    int run() {
        m_app = std::make_shared<desktop::state::DesktopApp>(m_handle, desktop::state::DesktopApp::Options{});
        desktop::state::SetupOptions options;
        options.data_dir = m_data_dir;
        // A recorded input in place of the microphone, so dictation can run on a machine without one.
        if (auto const* wav = std::getenv("QUELVARN_TEST_AUDIO_WAV"); wav && *wav)
            options.audio_host = quelvarn::platform::recorded_audio_host(wav);
        if (auto const* limit = std::getenv("QUELVARN_TEST_PROBE_LIMIT_MS"); limit && *limit)
            options.probe_limit = std::chrono::milliseconds(std::strtoll(limit, nullptr, 10));
        if (!desktop::state::setup_app(*m_app, std::move(options)))
            return 1;
        m_handler = desktop::commands::make_command_handler(m_app);
        std::thread reader([this] { read_input(); });
        reader.detach();
        m_handle.run_until([this] { return m_end_of_input && m_outstanding == 0; });
        desktop::state::on_exit(*m_app);
        return 0;
    }

private:
    // On the reader thread: every line becomes a task of the main loop.
    void read_input() {
        std::string line;
        while (std::getline(std::cin, line))
            m_handle.post_to_main([this, line] { serve(line); });
        m_handle.post_to_main([this] { m_end_of_input = true; });
    }

    // On the main loop, like the window's command bridge.
    void serve(std::string const& line) {
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            return;
        auto request = read_request(line, ++m_requests);
        if (!request) {
            print_line(reply_line(m_requests, {false, OrderedJson("harness: " + request.error().text)}));
            return;
        }
        ++m_outstanding;
        m_handler(request->command, request->args, [this, id = request->id](quelvarn::platform::CommandReply reply) {
            print_line(reply_line(id, reply));
            // Replies arrive on the main loop (pool replies are posted there), so no lock is needed.
            --m_outstanding;
        });
    }

    std::filesystem::path m_data_dir;
    quelvarn::test::HeadlessAppHandle m_handle;
    std::shared_ptr<desktop::state::DesktopApp> m_app;
    quelvarn::platform::CommandHandler m_handler;
    std::int64_t m_requests = 0;
    std::int64_t m_outstanding = 0;
    bool m_end_of_input = false;
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: quelvarn-command-harness <data folder> [arguments…]\n";
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    // The setup hook names this executable as the guard program of every server it starts.
    if (std::string_view(argv[1]) == "__quelvarn-backend-guard")
        return quelvarn::llama::run_backend_guard(std::vector<std::string>(argv + 2, argv + argc));
    if (std::string_view(argv[1]) == quelvarn::documents::kPdfWorkerWord)
        return quelvarn::documents::pdf_worker_main(
            std::span<char const* const>(argv + 1, static_cast<std::size_t>(argc - 1)));
    if (auto executable = quelvarn::platform::current_executable())
        quelvarn::platform::remember_current_exe(*executable);
    auto const* log_setting = std::getenv("QUELVARN_LOG");
    core::install_logging(
        {core::build_log_filter(log_setting ? std::optional<std::string_view>(log_setting) : std::nullopt), false,
         std::nullopt});
    return Harness(argv[1]).run();
}
