#pragma once
// One generation at a time on the runtime's loaded model, and cancellation by request id. generate
// blocks its calling thread for the whole generation and calls on_event on that thread;
// cancel_request never waits for a generation.

#include <string_view>

#include <core/error.h>
#include <llama/backend_client.h>
#include <llama/generation_records.h>
#include <llama/runtime.h>

namespace quelvarn::llama {

// Events: started, then reasoning and token pieces, then stop; or failed in place of stop when the
// completion fails. A failure found before the completion starts comes back without any event.
[[nodiscard]] core::Result<GenerationStats> generate(InferenceRuntime& runtime, GenerationRequest request,
                                                     GenerationEventSink const& on_event);

// Raises the cancellation flag of a registered generation; NotFound "no generation in flight with id {}".
[[nodiscard]] core::Status cancel_request(InferenceRuntime& runtime, std::string_view request_id);

// One completion, asked once more without thinking when a thinking model reasoned and wrote no answer.
// The request's options are replaced by those of the second attempt when there is one.
[[nodiscard]] core::Result<GenerationStats>
complete_with_thinking_retry(BackendClient const& client, GenerationRequest& request, ThinkingSupport support,
                             CancelFlag const& cancel, GenerationEventSink const& on_event);

} // namespace quelvarn::llama
