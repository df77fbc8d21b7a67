#pragma once
// A local HTTPS server standing in for the model hub and other download hosts in tests. It listens on
// 127.0.0.1 at a free port with a certificate made when it starts (EC key, self-signed, names 127.0.0.1
// and localhost), whose PEM file tests hand to the client as QUELVARN_CA_FILE.
//
//     auto stand_in = HttpsStandIn::start();            // Result<unique_ptr<HttpsStandIn>>
//     (*stand_in)->serve("/org/repo/resolve/main/m.gguf", bytes);
//     (*stand_in)->set_fault("/org/repo/resolve/main/m.gguf", StandInFault::of(StandInFault::Kind::CloseAfter, 4096));
//     ... (*stand_in)->url("/org/repo/resolve/main/m.gguf") ...
//     (*stand_in)->requests();                           // every request: path and Range header
//
// Bodies are served by path, or for any ".../resolve/.../{name}" path from a folder (serve_folder). Byte
// ranges "bytes=N-" and "bytes=N-M" are honoured unless a fault says otherwise. Faults apply to one
// path (or to every path with ""), to the next `times` requests or to all.
//
// Thread-safe: tests configure it while requests run on the server's own threads. The destructor lets
// every held request go and stops the server.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <core/error.h>

namespace quelvarn::test {

struct StandInFault {
    enum class Kind {
        None,
        IgnoreRange,      // 200 with the whole body, whatever the Range asks
        NoContentRange,   // 206 from the asked byte, without Content-Range
        StarTotal,        // 206 from the asked byte, Content-Range total "*"
        WrongStart,       // 206 from byte `bytes` instead of the asked one, and Content-Range says so
        ShortPartial,     // 206 whose Content-Range names the whole rest, `bytes` fewer bytes sent, ended cleanly
        OtherBytes,       // the same length, every byte inverted
        CloseAfter,       // the whole length announced, the connection closed after `bytes` body bytes
        SilentBeforeHead, // nothing at all until release()
        SilentAfter,      // the head and `bytes` body bytes, then nothing until release()
        Throttle,         // `bytes` body bytes per second
        Redirect,         // `status` (302 when 0) to `location`
        Status,           // `status` with a short text body
    };
    Kind kind = Kind::None;
    std::uint64_t bytes = 0;
    int status = 0;
    std::string location;
    int times = -1;             // the number of requests it applies to; -1: all
    bool unranged_only = false; // leaves requests with a Range header alone (a header probe, a resume)

    static StandInFault of(Kind kind, std::uint64_t bytes = 0, int times = -1) { return {kind, bytes, 0, {}, times}; }
    static StandInFault redirect(std::string location) { return {Kind::Redirect, 0, 302, std::move(location), -1}; }
    static StandInFault answer(int status) { return {Kind::Status, 0, status, {}, -1}; }
};

struct StandInRequest {
    std::string path;
    std::optional<std::string> range; // the Range header as sent
};

class HttpsStandIn {
public:
    [[nodiscard]] static core::Result<std::unique_ptr<HttpsStandIn>> start();
    ~HttpsStandIn();
    HttpsStandIn(HttpsStandIn const&) = delete;
    HttpsStandIn& operator=(HttpsStandIn const&) = delete;

    std::string const& base_url() const; // "https://127.0.0.1:{port}"
    std::string url(std::string_view path) const;
    std::filesystem::path const& ca_file() const;
    int port() const;

    void serve(std::string path, std::string bytes);
    // The same bytes may be served at several paths without a copy each.
    void serve(std::string path, std::shared_ptr<std::string const> bytes);
    // Read from the file, as it is on disk, while each answer is sent.
    void serve_file(std::string path, std::filesystem::path file);
    // Any path with a "/resolve/" segment serves the folder's file named by the path's last segment.
    void serve_folder(std::filesystem::path folder);
    void set_fault(std::string path, StandInFault fault);
    void clear_faults();

    // Lets every request held by a silence go on; later requests are held again.
    void release();
    // The number of requests being held right now.
    std::size_t held() const;
    std::vector<StandInRequest> requests() const;

    struct State;

private:
    HttpsStandIn() = default;
    std::unique_ptr<State> m_state;
};

} // namespace quelvarn::test
