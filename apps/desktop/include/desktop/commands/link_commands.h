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

// What a model file offered to this machine is judged against: the runtime's hardware snapshot, the
// stored memory policy and the free space of the models folder's volume. Fails when the settings
// cannot be read.
[[nodiscard]] core::Result<models::MachineFacts> model_machine_facts(state::AppState& state);

// inspect_hub_link over the state's runtime, settings and models folder.
[[nodiscard]] core::Result<models::LinkInspection> inspect_link(state::AppState& state, std::string_view url);

ArgResult<BlockingBody> inspect_model_link_command(ArgReader const& args);
ArgResult<BlockingBody> download_model_link_command(ArgReader const& args);

} // namespace quelvarn::desktop::commands
