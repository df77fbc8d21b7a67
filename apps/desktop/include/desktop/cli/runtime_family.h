#pragma once
// The `runtime` command family: status, start, stop, restart, one streamed prompt, memory, a measured
// generation, a rehearsed switch and the offline check. Runs on the command line's thread and blocks
// on loads, generations and the socket tools.

#include <optional>
#include <string>
#include <vector>

#include <core/error.h>
#include <llama/generation_records.h>

#include <desktop/cli/run_cli.h>

namespace quelvarn::desktop::cli {

core::Result<std::string> cli_runtime(CliContext& context, std::vector<std::string> const& args);

// The given text, or "Explain in two sentences what a local AI assistant is.".
std::string default_cli_prompt(std::optional<std::string> text);

// Runtime "no model is loaded; add `--model <model-id>` to load one for this command" without a model.
core::Result<std::string> require_model_for_command(std::optional<std::string> model_id);

// A one-message request as the command line sends it: conversation "cli", the generation's default
// options with this answer length; the message's own checks apply to `text`.
core::Result<llama::GenerationRequest> cli_generation_request(std::string request_id, std::string model_id,
                                                              std::string_view text, std::uint32_t max_tokens);

} // namespace quelvarn::desktop::cli
