#include <test_support/https_stand_in.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>
#include <httplib.h>

#include <core/fd.h>
#include <core/thread.h>
#include <test_support/temp_dir.h>

#include "test_certificate.h"

namespace quelvarn::test {

namespace fs = std::filesystem;
using Kind = StandInFault::Kind;

namespace {

// Largest chunk sent per provider call (256 KiB), which also bounds the size of the reused chunk
// buffer.
constexpr std::size_t kWriteBytes = 262'144;
constexpr auto kThrottleStep = std::chrono::milliseconds(100);

// The bytes of one body: kept in memory, or read from a file as they are sent.
struct Body {
    // Shared so that one served string can back many concurrent responses and stay alive after
    // serve replaces the map entry.
    std::shared_ptr<std::string const> bytes;
    // Shared so that every copy of the Body, including the one captured by the content provider,
    // uses one descriptor, which closes when the last copy goes.
    std::shared_ptr<core::UniqueFd> file;
    std::uint64_t size = 0;

    // Fills out with exactly length bytes from offset; the caller keeps offset + length within
    // size. pread may return fewer bytes than asked, so it loops; 0 (the file ended early) or an
    // error gives false, which aborts the response.
    bool read(std::uint64_t offset, std::size_t length, std::string& out) const {
        out.resize(length);
        if (bytes) {
            std::copy_n(bytes->data() + offset, length, out.data());
            return true;
        }
        std::size_t filled = 0;
        while (filled < length) {
            auto got = ::pread(file->get(), out.data() + filled, length - filled, static_cast<off_t>(offset + filled));
            if (got <= 0)
                return false;
            filled += static_cast<std::size_t>(got);
        }
        return true;
    }
};

// last is empty for the open form "bytes=N-".
struct ByteRange {
    std::uint64_t first;
    std::optional<std::uint64_t> last;
};

// Digits only and 1 to 19 of them, so stoull can neither throw nor exceed 64 bits; signs, spaces
// and empty text give nullopt.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    return std::stoull(std::string(text));
}

// "bytes=N-" and "bytes=N-M"; anything else is treated as no range.
std::optional<ByteRange> parse_range(std::optional<std::string> const& header) {
    if (!header || !header->starts_with("bytes="))
        return std::nullopt;
    // Skips the six characters of "bytes=".
    std::string_view spec = std::string_view(*header).substr(6);
    auto dash = spec.find('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    auto first = parse_number(spec.substr(0, dash));
    if (!first)
        return std::nullopt;
    auto rest = spec.substr(dash + 1);
    if (rest.empty())
        return ByteRange{*first, std::nullopt};
    auto last = parse_number(rest);
    // A suffix range "bytes=-500" fails at first, and a list "bytes=0-1,5-6" fails here on the
    // comma, so both are served as whole bodies.
    if (!last || *last < *first)
        return std::nullopt;
    return ByteRange{*first, *last};
}

} // namespace

// The mutex guards the maps, the log, the counters and stopping; server, listener, port and base
// are set once in start.
struct HttpsStandIn::State {
    TempDir folder;
    TestCertificate certificate;
    fs::path ca_file;
    std::unique_ptr<httplib::SSLServer> server;
    core::Thread listener;
    int port = 0;
    std::string base;

    mutable std::mutex mutex;
    std::condition_variable released;
    std::map<std::string, Body> bodies;
    std::map<std::string, fs::path> files;
    std::optional<fs::path> served_folder;
    std::map<std::string, StandInFault> faults;
    std::vector<StandInRequest> log;
    // Generation counter: each release raises it, which wakes every request parked at that moment,
    // while a request that parks later waits for the next release.
    std::uint64_t release_count = 0;
    // How many requests are parked in hold, so a test can wait for one to arrive before calling
    // release.
    std::size_t held = 0;
    bool stopping = false;

    // Blocks the calling worker thread. The generation is read under the lock before waiting, and
    // the predicate covers spurious wake-ups.
    void hold() {
        std::unique_lock lock(mutex);
        auto const seen = release_count;
        ++held;
        released.wait(lock, [&] { return stopping || release_count != seen; });
        --held;
    }

    // Tries the exact path first, then the "" entry, which acts for every path. A positive times
    // counts down and the entry goes at zero, so times 2 covers two requests; any other times
    // keeps the fault. The fault is copied before a possible erase.
    StandInFault take_fault(std::string const& path, bool ranged) {
        std::lock_guard lock(mutex);
        // A path fault marked unranged_only that meets a ranged request falls through to the ""
        // fault.
        for (auto const& key : {path, std::string()}) {
            auto found = faults.find(key);
            if (found == faults.end() || (ranged && found->second.unranged_only))
                continue;
            auto fault = found->second;
            if (found->second.times > 0 && --found->second.times == 0)
                faults.erase(found);
            return fault;
        }
        return {};
    }

    // Order: in-memory bodies, then served files, then the served folder for any path containing
    // "/resolve/", looked up by its last segment only, so ".../resolve/main/a/b.bin" reads
    // "b.bin". File checks happen outside the lock.
    std::optional<Body> find_body(std::string const& path) {
        std::optional<fs::path> file;
        {
            std::lock_guard lock(mutex);
            if (auto found = bodies.find(path); found != bodies.end())
                return found->second;
            if (auto found = files.find(path); found != files.end())
                file = found->second;
            else if (served_folder && path.find("/resolve/") != std::string::npos)
                file = *served_folder / path.substr(path.rfind('/') + 1);
        }
        std::error_code error;
        if (!file || !fs::is_regular_file(*file, error))
            return std::nullopt;
        // The file is opened anew for each request, so a rewrite between requests is seen.
        auto fd = core::open_fd(*file, O_RDONLY);
        if (!fd)
            return std::nullopt;
        Body body;
        body.size = fs::file_size(*file, error);
        body.file = std::make_shared<core::UniqueFd>(std::move(*fd));
        return body;
    }

    void handle(httplib::Request const& request, httplib::Response& response);
    void answer_body(Body body, std::optional<std::string> const& range_header, StandInFault const& fault,
                     httplib::Response& response);
};

void HttpsStandIn::State::handle(httplib::Request const& request, httplib::Response& response) {
    std::optional<std::string> range;
    if (request.has_header("Range"))
        range = request.get_header_value("Range");
    {
        std::lock_guard lock(mutex);
        // Logged first, so parked, redirected and missing requests all show in requests().
        log.push_back({request.path, range});
    }
    // cpp-httplib would slice every body by the Range itself, even a 200 one; this server decides.
    const_cast<httplib::Request&>(request).ranges.clear();
    auto fault = take_fault(request.path, range.has_value());
    // Nothing reaches the client until release or shutdown; after that the request is answered as
    // normal.
    if (fault.kind == Kind::SilentBeforeHead)
        hold();
    if (fault.kind == Kind::Redirect) {
        // A status of 0 means the default 302.
        response.status = fault.status ? fault.status : 302;
        response.set_header("Location", fault.location);
        return;
    }
    if (fault.kind == Kind::Status) {
        response.status = fault.status;
        response.set_content("stand-in status", "text/plain");
        return;
    }
    auto body = find_body(request.path);
    if (!body) {
        response.status = 404;
        response.set_content("not here", "text/plain");
        return;
    }
    answer_body(std::move(*body), range, fault, response);
}

// Example on a 100-byte body: "bytes=10-" gives 206, Content-Range "bytes 10-99/100" and 90 bytes;
// "bytes=90-200" is clipped to 90-99; "bytes=100-" gives 416. An empty body answers any range with
// 416, which keeps size - 1 below from being reached with size 0.
void HttpsStandIn::State::answer_body(Body body, std::optional<std::string> const& range_header,
                                      StandInFault const& fault, httplib::Response& response) {
    auto const size = body.size;
    std::uint64_t first = 0;
    std::uint64_t length = size;
    response.status = 200;
    auto range = fault.kind == Kind::IgnoreRange ? std::nullopt : parse_range(range_header);
    if (range) {
        if (range->first >= size) {
            response.status = 416;
            response.set_header("Content-Range", fmt::format("bytes */{}", size));
            return;
        }
        first = range->first;
        auto last = std::min(range->last.value_or(size - 1), size - 1);
        length = last - first + 1;
        response.status = 206;
        auto total = fault.kind == Kind::StarTotal ? std::string("*") : std::to_string(size);
        // Announces and sends from fault.bytes, capped at last: on 10-99/100 with bytes 50, the
        // header reads 50-99 and 50 bytes from offset 50 go out.
        if (fault.kind == Kind::WrongStart) {
            first = std::min(fault.bytes, last);
            length = last - first + 1;
        }
        if (fault.kind != Kind::NoContentRange)
            response.set_header("Content-Range", fmt::format("bytes {}-{}/{}", first, last, total));
        // The header keeps the full span while the body shrinks: 10-99 with bytes 30 announces 90
        // bytes but sends 60.
        if (fault.kind == Kind::ShortPartial)
            length -= std::min(fault.bytes, length);
    }
    // ShortPartial can consume the whole length; an empty response is sent instead of a
    // zero-length provider.
    if (length == 0) {
        response.set_content("", "application/octet-stream");
        return;
    }
    // cpp-httplib calls this repeatedly with the count already sent as offset; false drops the
    // connection. The lambda is mutable so held_once and the chunk buffer persist across calls.
    response.set_content_provider(
        length, "application/octet-stream",
        [this, body = std::move(body), first, length, fault, held_once = false,
         chunk = std::string()](std::size_t offset, std::size_t, httplib::DataSink& sink) mutable {
            std::uint64_t step = std::min<std::uint64_t>(kWriteBytes, length - offset);
            if (fault.kind == Kind::CloseAfter) {
                // Step is capped so exactly fault.bytes bytes go out: with bytes 300, the first
                // call sends 300 and the next returns false.
                if (offset >= fault.bytes)
                    return false; // the connection closes short of the announced length
                step = std::min<std::uint64_t>(step, fault.bytes - offset);
            }
            if (fault.kind == Kind::SilentAfter) {
                // Sends up to fault.bytes, parks once until release, then goes on at full steps.
                if (offset >= fault.bytes && !held_once) {
                    held_once = true;
                    hold();
                } else if (offset < fault.bytes) {
                    step = std::min<std::uint64_t>(step, fault.bytes - offset);
                }
            }
            if (fault.kind == Kind::Throttle)
                step = std::min<std::uint64_t>(step, std::max<std::uint64_t>(fault.bytes / 10, 1));
            if (!body.read(first + offset, static_cast<std::size_t>(step), chunk))
                return false;
            // Flipping every bit keeps the length and headers right while making every byte
            // differ.
            if (fault.kind == Kind::OtherBytes)
                for (auto& c : chunk)
                    c = static_cast<char>(~c);
            if (!sink.write(chunk.data(), chunk.size()))
                return false;
            if (fault.kind == Kind::Throttle)
                std::this_thread::sleep_for(kThrottleStep);
            return true;
        });
}

core::Result<std::unique_ptr<HttpsStandIn>> HttpsStandIn::start() {
    std::unique_ptr<HttpsStandIn> stand_in(new HttpsStandIn());
    stand_in->m_state = std::make_unique<State>();
    auto& state = *stand_in->m_state;
    state.certificate = TRY(make_test_certificate());
    state.ca_file = state.folder / "stand-in-ca.pem";
    TRY_VOID(write_certificate_pem(state.certificate, state.ca_file));
    state.server =
        std::make_unique<httplib::SSLServer>(state.certificate.certificate.get(), state.certificate.key.get());
    if (!state.server->is_valid())
        return core::fail(core::CoreError::runtime("the stand-in's TLS set-up failed"));
    // Held requests each keep a worker; leave room for them.
    state.server->new_task_queue = [] { return new httplib::ThreadPool(16); };
    state.server->Get(".*", [&state](httplib::Request const& request, httplib::Response& response) {
        state.handle(request, response);
    });
    // Port 0 or less means binding failed.
    state.port = state.server->bind_to_any_port("127.0.0.1");
    if (state.port <= 0)
        return core::fail(core::CoreError::runtime("the stand-in cannot listen on 127.0.0.1"));
    state.base = fmt::format("https://127.0.0.1:{}", state.port);
    auto listener = core::spawn_named("quelvarn-stand-in", [&state] { state.server->listen_after_bind(); });
    if (!listener)
        return core::fail(listener.error());
    state.listener = std::move(*listener);
    // A stop before the listener runs would be lost and leave it waiting in accept for good.
    while (!state.server->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return stand_in;
}

// stopping is set and waiters are woken first, so no worker stays parked in hold while the server
// stops and the listener is joined.
HttpsStandIn::~HttpsStandIn() {
    // Null only when start failed before making the state.
    if (!m_state)
        return;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stopping = true;
    }
    m_state->released.notify_all();
    if (m_state->server)
        m_state->server->stop();
    if (m_state->listener.joinable())
        m_state->listener.join();
}

std::string const& HttpsStandIn::base_url() const {
    return m_state->base;
}

// The path is appended unchanged, so it needs its leading slash.
std::string HttpsStandIn::url(std::string_view path) const {
    return m_state->base + std::string(path);
}

fs::path const& HttpsStandIn::ca_file() const {
    return m_state->ca_file;
}

int HttpsStandIn::port() const {
    return m_state->port;
}

void HttpsStandIn::serve(std::string path, std::string bytes) {
    serve(std::move(path), std::make_shared<std::string const>(std::move(bytes)));
}

// Replaces any earlier body at that path; an in-memory body is found before a file served at the
// same path.
void HttpsStandIn::serve(std::string path, std::shared_ptr<std::string const> bytes) {
    Body body;
    body.size = bytes->size();
    body.bytes = std::move(bytes);
    std::lock_guard lock(m_state->mutex);
    m_state->bodies[std::move(path)] = std::move(body);
}

// Only the path is stored; the file is checked and opened per request, so a missing file answers
// 404 until it appears.
void HttpsStandIn::serve_file(std::string path, fs::path file) {
    std::lock_guard lock(m_state->mutex);
    m_state->files[std::move(path)] = std::move(file);
}

// Replaces any earlier folder; used only when no body or file matches.
void HttpsStandIn::serve_folder(fs::path folder) {
    std::lock_guard lock(m_state->mutex);
    m_state->served_folder = std::move(folder);
}

// One fault per path; a new one replaces the old, counter included. The path "" applies to every
// path without its own fault.
void HttpsStandIn::set_fault(std::string path, StandInFault fault) {
    std::lock_guard lock(m_state->mutex);
    m_state->faults[std::move(path)] = std::move(fault);
}

void HttpsStandIn::clear_faults() {
    std::lock_guard lock(m_state->mutex);
    m_state->faults.clear();
}

// Only requests parked now are woken; later ones wait for the next call.
void HttpsStandIn::release() {
    {
        std::lock_guard lock(m_state->mutex);
        ++m_state->release_count;
    }
    m_state->released.notify_all();
}

std::size_t HttpsStandIn::held() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->held;
}

// A copy, in the order the requests took the lock.
std::vector<StandInRequest> HttpsStandIn::requests() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->log;
}

} // namespace quelvarn::test
