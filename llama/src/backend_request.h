#pragma once
// A request to one running server, through net's loopback client: the address of `path` on the
// server and the bearer key, then `extra_headers`.

#include <string>
#include <string_view>
#include <vector>

#include <llama/backend_client.h>
#include <net/local_request.h>

namespace quelvarn::llama {

net::LocalRequest backend_request(BackendClient const& client, std::string_view path,
                                  std::vector<std::string> const& extra_headers = {});

} // namespace quelvarn::llama
