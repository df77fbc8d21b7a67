#pragma once
// The completion step of a generation (InferenceRuntime::generate runs it under the runtime's locks).
// Blocks the calling thread and calls on_event on it.

#include <core/error.h>
#include <llama/backend_client.h>
#include <llama/generation_records.h>

namespace quelvarn::llama {

// One completion, asked once more without thinking when a thinking model reasoned and wrote no answer.
// The request's options are replaced by those of the second attempt when there is one.
[[nodiscard]] core::Result<GenerationStats>
complete_with_thinking_retry(BackendClient const& client, GenerationRequest& request, ThinkingSupport support,
                             CancelFlag const& cancel, GenerationEventSink const& on_event);

} // namespace quelvarn::llama
