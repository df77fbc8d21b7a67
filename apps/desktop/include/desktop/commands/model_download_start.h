#pragma once
// Starting a model's download job from a command body.

#include <core/error.h>
#include <models/model_records.h>

namespace quelvarn::desktop::state {
struct AppState;
class DesktopApp;
} // namespace quelvarn::desktop::state

namespace quelvarn::desktop::commands {

// Registers the job under the descriptor's id and starts it; refusals: "{id} is already installed",
// "{id} is already downloading". The job reports through models://download.
[[nodiscard]] core::Status start_model_download_job(state::AppState& state, state::DesktopApp& app,
                                                    models::ModelDescriptor descriptor);

} // namespace quelvarn::desktop::commands
