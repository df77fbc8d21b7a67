#pragma once
// One chat completion streamed from a running server: the request body, the server-sent events of
// the answer reported as GenerationEvents while they arrive, and the server's error answers worded
// for the user. Holds no state between calls.

#include <cstdint>
#include <string>
#include <string_view>

#include <core/error.h>
#include <llama/backend_client.h>
#include <llama/generation_records.h>

namespace quelvarn::llama {

// The JSON body of POST /v1/chat/completions for this request (options clamped on a copy), keys in
// byte order, fractional options widened from single precision.
std::string chat_request_body(GenerationRequest const& request);

// Sends the request and streams the answer. Blocks the calling thread and calls `on_event` on it, in
// order: started, reasoning and token pieces, stop. `cancel` is only read: once raised (even while
// the server has not answered yet) the stream ends with stop reason cancelled and the call returns
// its statistics. Every failure is Runtime; a failure before the stream opened sends no event.
[[nodiscard]] core::Result<GenerationStats> stream_chat_completion(BackendClient const& client,
                                                                   GenerationRequest const& request,
                                                                   CancelFlag const& cancel,
                                                                   GenerationEventSink const& on_event);

// The Runtime failure an error answer of the server stands for; `has_status` false for an error
// reported inside the stream.
core::CoreError describe_backend_error(bool has_status, std::uint16_t status, std::string_view body);

} // namespace quelvarn::llama
