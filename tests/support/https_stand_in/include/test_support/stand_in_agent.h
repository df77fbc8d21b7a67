#pragma once
// An HTTP agent that trusts one stand-in's certificate, as QUELVARN_CA_FILE would. Header-only, so that
// the stand-in itself needs nothing of net; a test that includes it links net.

#include <memory>

#include <net/http_agent.h>
#include <test_support/https_stand_in.h>

namespace quelvarn::test {

[[nodiscard]] inline core::Result<std::shared_ptr<net::HttpAgent const>>
agent_trusting(HttpsStandIn const& stand_in, net::HttpAgentOptions options = {}) {
    options.extra_ca_file = stand_in.ca_file();
    return net::HttpAgent::create(std::move(options));
}

} // namespace quelvarn::test
