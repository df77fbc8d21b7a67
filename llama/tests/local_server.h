#pragma once
// A server inside the test for what the stand-in's script cannot express (bytes that are not UTF-8,
// a server that never answers, an endpoint of its own): one POST handler on a loopback port.

#include <chrono>
#include <string>
#include <thread>

#include <httplib.h>

#include <llama/backend_client.h>
#include <test_support/eventually.h>

namespace quelvarn::llama {

class LocalServer {
public:
    LocalServer(std::string const& path, httplib::Server::Handler handler) {
        m_server.Post(path, std::move(handler));
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::jthread([this] { m_server.listen_after_bind(); });
        test::eventually([this] { return m_server.is_running(); }, test::kPatience);
    }
    ~LocalServer() { m_server.stop(); }
    BackendClient client() const { return backend_base_url(static_cast<std::uint16_t>(m_port)); }

private:
    httplib::Server m_server;
    int m_port = 0;
    std::jthread m_thread;
};

} // namespace quelvarn::llama
