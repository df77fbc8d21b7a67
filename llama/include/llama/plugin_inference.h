#pragma once
// The inference a plug-in asks for: its prompt on the loaded model, optionally under a time limit,
// giving back the answer text and why it ended. Runs the generation on the calling thread (blocking
// for all of it); with a deadline, one timer thread, joined before the call returns, cancels the
// generation when the deadline passes.

#include <chrono>
#include <optional>
#include <string>

#include <core/error.h>
#include <llama/generation_options.h>
#include <llama/generation_records.h>
#include <llama/runtime.h>

namespace quelvarn::llama {

struct PluginInference {
    std::string text; // the answer pieces; reasoning left out
    StopReason stop_reason = StopReason::EndOfTurn;
    bool mock = false;
};

// Loads a dormant model when needed. A generation stopped by the deadline fails with the time-limit
// text "the plugin's time limit passed while the model was still answering".
[[nodiscard]] core::Result<PluginInference>
infer_for_plugin(InferenceRuntime& runtime, InferRequest request,
                 std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

} // namespace quelvarn::llama
