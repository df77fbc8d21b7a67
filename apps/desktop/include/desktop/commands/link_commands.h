#pragma once
// The model-link commands: inspect_model_link answers what a pasted hub link names, pinned to a commit;
// download_model_link inspects the link afresh and starts the download job of a file without problems.
// Both run on the blocking pool and block on up to three hub requests.

#include <string_view>

#include <core/error.h>
#include <models/gguf_inspection.h>
#include <models/link_inspection.h>

#include <desktop/commands/command_table.h>

namespace quelvarn::desktop::commands {

// The runtime's architecture check, and the machine facts a model file is judged against (hardware
// snapshot, the stored memory policy, free space of the models folder's volume).
models::ArchitectureCheck runtime_architecture_check(state::AppState& state);
[[nodiscard]] core::Result<models::MachineFacts> machine_facts(state::AppState& state);

// inspect_hub_link over the state's runtime, settings and models folder.
[[nodiscard]] core::Result<models::LinkInspection> inspect_link(state::AppState& state, std::string_view url);

ArgResult<BlockingBody> inspect_model_link_command(ArgReader const& args);
ArgResult<BlockingBody> download_model_link_command(ArgReader const& args);

} // namespace quelvarn::desktop::commands
