#pragma once
// The model the user chose, kept as the settings' selected model so that the next start can bring it
// back: starting or switching a model through the interface records it there once it is loaded.
// Blocks on the load and the database; any thread.

#include <filesystem>
#include <string>

#include <core/error.h>
#include <llama/runtime.h>
#include <storage/settings_store.h>

namespace quelvarn::llama {

// In one change of the settings, records `model_id` as the selected model when the runtime still reports it
// loading or ready, and stores the settings back either way. Call only after the runtime's own locks
// are released; two overlapping starts thus each keep their model only if it is still the current one.
[[nodiscard]] core::Status remember_selected_model(InferenceRuntime& runtime, storage::SettingsStore& settings,
                                                   std::string const& model_id);

// start_model, then remember_selected_model. A settings failure is answered although the model stays
// loaded.
[[nodiscard]] core::Result<LoadedModel> start_selected_model(InferenceRuntime& runtime,
                                                             storage::SettingsStore& settings,
                                                             std::string const& model_id, bool accept_risk);

// switch_model_to with a fresh measurement of the machine, then remember_selected_model.
[[nodiscard]] core::Result<LoadedModel> switch_to_selected_model(InferenceRuntime& runtime,
                                                                 storage::SettingsStore& settings,
                                                                 std::string const& model_id, bool interrupt,
                                                                 bool accept_risk);

// Records an installed model in `folder` as the selected one without loading it (the model the first
// run ends with), so that the chat offers to load it. NotFound "{id} is not installed" for any other
// id, and a model whose file no longer has the size it was installed with (whatever its origin) fails as
// check_installed_size does, the damaged-model case; nothing is stored then.
[[nodiscard]] core::Status choose_installed_model(storage::SettingsStore& settings, std::filesystem::path const& folder,
                                                  std::string const& model_id);

// Deletes an installed model even while it runs. In one change of the settings: the runtime lets go
// of the model (release_for_removal), its files are removed from `folder`, and the selected model is
// cleared when it named this one. A failure stops at its step and keeps what the earlier steps did;
// settings that cannot be read stop it before anything is removed.
[[nodiscard]] core::Status delete_selected_model(InferenceRuntime& runtime, storage::SettingsStore& settings,
                                                 std::filesystem::path const& folder, std::string const& model_id);

} // namespace quelvarn::llama
