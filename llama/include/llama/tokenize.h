#pragma once
// Counting the tokens of a text with a running server's own vocabulary (POST /tokenize), so that a
// prompt can be measured before it is sent. Blocks the calling thread for one loopback request; any
// thread, alongside a running generation (the server tokenises outside its generation queue).

#include <cstdint>
#include <string_view>

#include <core/error.h>
#include <llama/backend_client.h>

namespace quelvarn::llama {

// The tokens the server makes of `text` inside a chat prompt: special-token text is parsed as the
// chat template's prompt is, and no start token is added. Runtime failures: the request failed, the
// server answered another status than 200 (one without the endpoint answers 404), or the answer
// holds no token list.
[[nodiscard]] core::Result<std::uint32_t> count_tokens(BackendClient const& client, std::string_view text);

// The number of tokens in a /tokenize answer: {"tokens": [...]}.
[[nodiscard]] core::Result<std::uint32_t> parse_token_count(std::string_view body);

} // namespace quelvarn::llama
