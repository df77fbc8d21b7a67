/*
 * Starts and stops the inference backend as a child process on a loopback port. start_server picks
 * a free port, builds the arguments, spawns the child with a random access key in its environment,
 * registers and guards it, starts two threads that drain its stderr and stdout into a shared tail,
 * then polls until the child proves it serves for us. A failure after the spawn kills and reaps
 * the child and updates the backend records, and RunningServer's destructor does the same for a
 * running child dropped without stop_server. An unload counter read at start is checked before the
 * spawn and on every poll, so a release stops the load.
 */
#include <llama/server.h>

#include <algorithm>
#include <csignal>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <core/companion.h>
#include <core/ids.h>
#include <core/log.h>
#include <core/thread.h>
#include <llama/ownership.h>
#include <platform/process_facts.h>

#include "log_targets.h"
#include "runtime_failures.h"

namespace quelvarn::llama {

namespace {

using Clock = std::chrono::steady_clock;

// Binding port 0 lets the kernel pick a free port. The socket closes on return, so the port is
// free only at that moment, which is why serves_for_us checks who answers.
core::Result<std::uint16_t> free_loopback_port() {
    // SOCK_CLOEXEC keeps this descriptor out of any child started meanwhile.
    core::UniqueFd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (!socket_fd.valid() || ::bind(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return core::fail(
            core::CoreError::io(fmt::format("cannot find a free local port: {}", core::os_error_text(errno))));
    socklen_t length = sizeof address;
    if (::getsockname(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return core::fail(core::CoreError::io(core::os_error_text(errno)));
    return ntohs(address.sin_port);
}

bool unload_requested(ServerStart const& start) {
    // Without a counter, an unload is never seen.
    return start.unload_counter && start.unload_counter->load() != start.counter_at_start;
}

std::uint64_t whole_millis(Clock::duration elapsed) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// Unnamed; each ends when the server's side of its pipe closes.
core::Result<ServerReaders> start_readers(platform::Subprocess& child) {
    // Both readers share one tail and one completion, so the tail interleaves the two streams.
    ServerReaders readers;
    readers.error_reader = TRY(core::spawn_named(
        "", [pipe = std::make_shared<core::UniqueFd>(child.take_error()), tail = readers.tail,
             completion = readers.completion] { read_backend_output(std::move(*pipe), tail, completion); }));
    readers.output_reader = TRY(core::spawn_named(
        "", [pipe = std::make_shared<core::UniqueFd>(child.take_output()), tail = readers.tail,
             completion = readers.completion] { read_backend_output(std::move(*pipe), tail, completion); }));
    return readers;
}

// Ends a start that failed after the child was started: the child is gone and its record removed.
core::CoreError abandon(platform::Subprocess& child, core::CoreError error) {
    // The pid is read before the child is killed and reaped, because the records are updated with
    // it afterwards.
    auto pid = static_cast<std::uint32_t>(child.pid());
    child.kill_and_reap();
    update_backend_records(pid);
    return error;
}

// One /health request may take its own limit, but never beyond the start's.
std::chrono::milliseconds health_request_limit(ServerTimings const& timings, Clock::time_point began) {
    // The time left of the start caps each request. With a 120 second limit, 119.5 seconds gone
    // and a 5 second request limit, a request gets 500 ms; once past the limit it gets 1 ms.
    auto const left =
        std::chrono::duration_cast<std::chrono::milliseconds>(timings.load_limit - (Clock::now() - began));
    return std::clamp(left, std::chrono::milliseconds(1), timings.health_request_limit);
}

BackendClient keyed_client(std::uint16_t port, std::string_view key) {
    auto client = backend_base_url(port);
    client.authorization = fmt::format("Bearer {}", key);
    return client;
}

// Any program may take the port between our choice and the child's bind, and answer /health. The
// server is ours when it also answers /props with our key (a server holding another key refuses it)
// for our model file, and our child still runs after that answer.
bool serves_for_us(ServerStart const& start, platform::Subprocess& child, BackendClient const& keyed,
                   Clock::time_point began) {
    // /health is asked without the key, because only the /props request proves the key.
    auto const health = http_get({keyed.base_url, std::nullopt}, "/health", health_request_limit(start.timings, began));
    if (!health || health->status != 200)
        return false;
    auto const answer = http_get(keyed, "/props", health_request_limit(start.timings, began));
    if (!answer || answer->status != 200)
        return false;
    auto const props = parse_props(answer->body);
    // A /props answer without a model path is accepted; one with a path must name our model file
    // exactly.
    if (!props || (props->model_path && *props->model_path != start.model_path.string()))
        return false;
    // A try_wait that fails counts as not ours.
    auto const exited = child.try_wait();
    return exited && !*exited;
}

// Waits until our child serves; its early exit, an unload or the time limit end the wait.
core::Result<std::uint64_t> wait_until_serving(ServerStart const& start, platform::Subprocess& child,
                                               ServerReaders const& readers, BackendClient const& keyed) {
    auto const began = Clock::now();
    auto const pid = static_cast<std::uint32_t>(child.pid());
    // Each round checks for an unload, then whether the child serves, then whether it exited, then
    // the time limit, and then sleeps. A server that answers just at the limit still counts.
    for (;;) {
        if (unload_requested(start))
            return core::fail(abandon(child, loading_stopped()));
        if (serves_for_us(start, child, keyed, began))
            return whole_millis(Clock::now() - began);
        auto exited = child.try_wait();
        if (!exited || *exited) {
            // -1 when the exit status cannot be read.
            int code = exited ? (*exited)->code_or_minus_one() : -1;
            // Gives the readers up to two seconds to drain, so that the last twelve lines include
            // the child's final output.
            readers.completion->wait_for(std::chrono::seconds(2));
            child.kill_and_reap();
            update_backend_records(pid);
            auto exited_early = core::CoreError::runtime(
                fmt::format("the backend exited with status {} while loading {}. Last output:\n{}", code,
                            start.model_id, readers.tail->last_lines(12)));
            return core::fail(std::move(exited_early).with("reason", server_reason::kExitedWhileLoading));
        }
        if (Clock::now() - began > start.timings.load_limit) {
            auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(start.timings.load_limit).count();
            auto too_slow = core::CoreError::runtime(
                fmt::format("{} did not finish loading within {} seconds", start.model_id, seconds));
            return core::fail(abandon(child, std::move(too_slow)
                                                 .with("reason", server_reason::kLoadTimeLimit)
                                                 .with("seconds", static_cast<std::int64_t>(seconds))));
        }
        std::this_thread::sleep_for(start.timings.health_interval);
    }
}

} // namespace

// Joins two UUID strings with their dashes removed; each gives 32 characters, so the key must be
// 64 characters long, or the call fails.
core::Result<std::string> make_access_key() {
    std::string key;
    for (int half = 0; half < 2; ++half)
        for (char c : core::uuid_v4())
            if (c != '-')
                key.push_back(c);
    if (key.size() != 64)
        return core::fail(core::CoreError::runtime("cannot make an access key for the backend"));
    return key;
}

RunningServer::RunningServer(ServerPlan plan, std::string model_id, std::string access_key, platform::Subprocess child,
                             ServerReaders readers, BackendGuard guard, std::uint64_t load_ms, std::uint16_t port)
    : m_plan(std::move(plan))
    , m_model_id(std::move(model_id))
    , m_access_key(std::move(access_key))
    , m_child(std::move(child))
    , m_readers(std::move(readers))
    , m_guard(std::move(guard))
    , m_load_ms(load_ms)
    , m_pid(static_cast<std::uint32_t>(m_child.pid()))
    , m_port(port) {}

// A pid of zero or less marks a moved-from object. A child that still runs is killed, and the
// records are updated in either case.
RunningServer::~RunningServer() {
    if (m_child.pid() <= 0)
        return; // moved from
    auto exited = m_child.try_wait();
    if (exited && !*exited) {
        core::log_warn(kServerLog, "backend dropped while running; killing it", {{"pid", m_pid}});
        m_child.kill_and_reap();
    }
    update_backend_records(m_pid);
}

core::Result<RunningServer> start_server(ServerStart const& start) {
    if (unload_requested(start))
        return core::fail(loading_stopped());
    auto port = TRY(free_loopback_port());
    std::vector<std::string> dropped;
    auto args = server_arguments(start.capabilities, start.model_path, port, start.plan, dropped);
    // Options that were dropped are only logged; the start goes on without them.
    if (!dropped.empty())
        core::log_warn(
            kServerLog, "this backend build does not accept some planned options",
            {{"dropped", fmt::format("[{}]", fmt::join(dropped, ", "))}, {"backend", start.program.version}});
    core::log_info(kServerLog, "starting the inference backend",
                   {{"model", start.model_id},
                    {"port", port},
                    {"context", start.plan.context_length},
                    {"gpu_layers", start.plan.gpu_layers},
                    {"threads", start.plan.threads}});
    auto key = TRY(make_access_key());

    // The key travels only in the child's environment, never on its command line.
    auto child = platform::Subprocess::spawn({start.program.path,
                                              std::move(args),
                                              {{"LLAMA_API_KEY", key}},
                                              platform::ChildStream::Pipe,
                                              platform::ChildStream::Pipe});
    if (!child)
        return core::fail(core::CoreError::runtime(core::start_failure_message(start.program.path, child.error())));
    auto const pid = static_cast<std::uint32_t>(child->pid());
    auto const identity = platform::process_identity(pid);
    // Without a process identity the child is neither registered nor guarded, and the start
    // continues with an empty guard.
    if (identity)
        register_backend(pid, identity->start_time, start.program.path, port);
    auto guard = identity ? start_backend_guard(pid, identity->start_time) : BackendGuard();
    auto readers = start_readers(*child);
    if (!readers)
        return core::fail(abandon(*child, readers.error()));
    // On failure wait_until_serving has already killed and reaped the child and updated its
    // records.
    auto load_ms = TRY(wait_until_serving(start, *child, *readers, keyed_client(port, key)));
    core::log_info(kServerLog, "the backend is serving",
                   {{"model", start.model_id}, {"pid", pid}, {"load_ms", load_ms}});
    return RunningServer(start.plan, start.model_id, std::move(key), std::move(*child), std::move(*readers),
                         std::move(guard), load_ms, port);
}

// Sends SIGTERM and polls every 50 ms until the child exits or the stop_grace deadline passes,
// then kills it. If waiting fails, it returns that error at once.
core::Status stop_server(RunningServer server, ServerTimings timings) {
    core::log_info(kServerLog, "stopping the inference backend", {{"pid", server.pid()}, {"model", server.model_id()}});
    auto& child = server.child();
    child.signal(SIGTERM);
    auto const deadline = Clock::now() + timings.stop_grace;
    for (;;) {
        auto exited = child.try_wait();
        if (!exited)
            return core::fail(
                core::CoreError::runtime(fmt::format("cannot wait for the backend to stop: {}", exited.error().text)));
        if (*exited)
            break;
        if (Clock::now() >= deadline) {
            core::log_warn(kServerLog, "the backend ignored the stop request; killing it", {{"pid", server.pid()}});
            child.kill_and_reap();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    update_backend_records(server.pid());
    core::log_info(kServerLog, "the inference backend stopped", {{"pid", server.pid()}});
    return {};
}

BackendClient bearer_header(RunningServer const& server) {
    return keyed_client(server.port(), server.access_key());
}

// No value while the child runs or when its state cannot be read; -1 when it ended without an exit
// code.
std::optional<std::int32_t> server_exit_status(RunningServer& server) {
    auto exited = server.child().try_wait();
    if (!exited || !*exited)
        return std::nullopt;
    return (*exited)->code_or_minus_one();
}

} // namespace quelvarn::llama
