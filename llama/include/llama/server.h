#pragma once
// One llama-server child for one model on a free loopback port with a per-run access key: its start
// (which waits until /health answers and the child proves it is the one serving: /props answers its
// key for its model), its output tail, its stop and /props. start_server and
// stop_server block the calling thread; a RunningServer is used by one thread at a time, its tail
// may be read from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <core/error.h>
#include <core/thread.h>
#include <llama/backend_client.h>
#include <llama/binary.h>
#include <llama/capabilities.h>
#include <llama/ownership.h>
#include <platform/subprocess.h>

namespace quelvarn::llama {

// The parts of a load plan that become server options.
struct ServerPlan {
    std::uint32_t context_length = 0;
    std::uint32_t gpu_layers = 0;
    std::uint32_t threads = 1;
    std::uint32_t batch_size = 512;
    std::uint32_t ubatch_size = 128;
    bool flash_attention = true;
    std::string kv_cache_type = "f16";
    bool operator==(ServerPlan const&) const = default;
};

// The newest 400 lines the server printed, oldest first. Any thread may call.
class ServerLogTail {
public:
    static constexpr std::size_t kMaxLines = 400;
    void push_line(std::string line);
    std::vector<std::string> lines() const;
    // The last `count` lines joined with line feeds.
    std::string last_lines(std::size_t count) const;

private:
    mutable std::mutex m_mutex;
    std::deque<std::string> m_lines;
};

// Counts the output readers still running; start_server waits for both after an early exit.
class ReaderCompletion {
public:
    explicit ReaderCompletion(int readers)
        : m_running(readers) {}
    void reader_done();
    // True when every reader finished within the time.
    bool wait_for(std::chrono::milliseconds time);

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    int m_running;
};

// Reads one output pipe line by line into the tail until the pipe ends. Lines that are not valid
// UTF-8 are kept with replacement characters: closing the pipe early would kill the server with
// SIGPIPE on its next line.
void read_backend_output(core::UniqueFd pipe, std::shared_ptr<ServerLogTail> tail,
                         std::shared_ptr<ReaderCompletion> completion);

// The two unnamed output readers of one server (standard error, then standard output) and the tail
// they share. Released, they are waited for: the server's end closes their pipes.
struct ServerReaders {
    std::shared_ptr<ServerLogTail> tail = std::make_shared<ServerLogTail>();
    std::shared_ptr<ReaderCompletion> completion = std::make_shared<ReaderCompletion>(2);
    core::Thread error_reader;
    core::Thread output_reader;
};

class RunningServer {
public:
    RunningServer(ServerPlan plan, std::string model_id, std::string access_key, platform::Subprocess child,
                  ServerReaders readers, BackendGuard guard, std::uint64_t load_ms, std::uint16_t port);
    RunningServer(RunningServer&&) noexcept = default;
    RunningServer& operator=(RunningServer&&) = delete;
    RunningServer(RunningServer const&) = delete;
    RunningServer& operator=(RunningServer const&) = delete;
    // Kills a server still running and removes its record; then ends its guard and waits for the readers.
    ~RunningServer();

    ServerPlan const& plan() const { return m_plan; }
    std::string const& model_id() const { return m_model_id; }
    std::string const& access_key() const { return m_access_key; }
    std::shared_ptr<ServerLogTail> const& log_tail() const { return m_readers.tail; }
    std::uint64_t load_ms() const { return m_load_ms; }
    std::uint32_t pid() const { return m_pid; }
    std::uint16_t port() const { return m_port; }
    platform::Subprocess& child() { return m_child; }

private:
    ServerPlan m_plan;
    std::string m_model_id;
    std::string m_access_key;
    platform::Subprocess m_child;
    ServerReaders m_readers;
    BackendGuard m_guard;
    std::uint64_t m_load_ms;
    std::uint32_t m_pid;
    std::uint16_t m_port;
};

// Time limits of a start and a stop; tests shorten them.
struct ServerTimings {
    std::chrono::milliseconds load_limit{300'000};
    std::chrono::milliseconds health_interval{120};
    // One /health request may take this long, and never beyond the load limit: a server that accepts
    // the connection and never answers cannot hold the start.
    std::chrono::milliseconds health_request_limit{5'000};
    std::chrono::milliseconds stop_grace{5'000};
};

struct ServerStart {
    BackendProgram program;
    BackendCapabilities capabilities;
    std::filesystem::path model_path;
    std::string model_id;
    ServerPlan plan;
    std::atomic<std::uint64_t> const* unload_counter = nullptr;
    std::uint64_t counter_at_start = 0;
    ServerTimings timings{};
};

[[nodiscard]] core::Result<RunningServer> start_server(ServerStart const& start);
[[nodiscard]] core::Status stop_server(RunningServer server, ServerTimings timings = {});

// The options for one start, in their fixed order; names the program's build does not accept go to
// `dropped` instead.
std::vector<std::string> server_arguments(BackendCapabilities const& capabilities,
                                          std::filesystem::path const& model_path, std::uint16_t port,
                                          ServerPlan const& plan, std::vector<std::string>& dropped);

// A new key for every start: 64 lower-case hexadecimal digits.
[[nodiscard]] core::Result<std::string> make_access_key();

// The server's client with the "Authorization" header of its access key.
BackendClient bearer_header(RunningServer const& server);

// None while the server runs (or its state cannot be read); its exit code, or -1 after a signal.
std::optional<std::int32_t> server_exit_status(RunningServer& server);

struct ServerProps {
    std::optional<std::uint32_t> n_ctx;
    std::optional<std::string> model_path;
    bool operator==(ServerProps const&) const = default;
};

[[nodiscard]] core::Result<ServerProps> fetch_props(BackendClient const& client);
[[nodiscard]] core::Result<ServerProps> parse_props(std::string_view body);

} // namespace quelvarn::llama
