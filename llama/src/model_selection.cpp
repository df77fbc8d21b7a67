/*
 * Ties model choices made in the runtime to the selection kept in the settings store. Starting or
 * switching acts on the runtime first and records the id only afterward. The id is kept only if
 * the runtime then reports that same model as busy. Choosing an installed model checks its copy on
 * disk before storing the id, and deleting releases the model from the runtime before clearing a
 * stored choice that names it. Each settings change runs inside the store's change or
 * change_checked callback, and any error is passed back as the status.
 */
#include <llama/model_selection.h>

#include <fmt/format.h>

#include <core/text.h>
#include <hardware/hardware_meter.h>
#include <models/checksum.h>
#include <models/model_store.h>
#include <storage/settings.h>

namespace quelvarn::llama {

// Stores the id only when the runtime's busy model is this same id. If the runtime has none busy
// or has moved to another model, the callback leaves the stored selection as it was.
core::Status remember_selected_model(InferenceRuntime& runtime, storage::SettingsStore& settings,
                                     std::string const& model_id) {
    TRY_VOID(settings.change([&](storage::AppSettings& stored) {
        if (busy_model_id(runtime.runtime_status()) == model_id)
            stored.selected_model_id = model_id;
    }));
    return {};
}

core::Result<LoadedModel> start_selected_model(InferenceRuntime& runtime, storage::SettingsStore& settings,
                                               std::string const& model_id, bool accept_risk) {
    // The runtime start comes first; if it fails, TRY returns that error and the settings are
    // never touched.
    auto loaded = TRY(runtime.start_model(model_id, accept_risk));
    TRY_VOID(remember_selected_model(runtime, settings, model_id));
    return loaded;
}

core::Result<LoadedModel> switch_to_selected_model(InferenceRuntime& runtime, storage::SettingsStore& settings,
                                                   std::string const& model_id, bool interrupt, bool accept_risk) {
    // The probe is a lambda so the hardware is measured only when switch_model_to calls it, after
    // the previous model has been released.
    auto loaded =
        TRY(runtime.switch_model_to(model_id, interrupt, accept_risk, [] { return hardware::measure_hardware(); }));
    TRY_VOID(remember_selected_model(runtime, settings, model_id));
    return loaded;
}

core::Status choose_installed_model(storage::SettingsStore& settings, std::filesystem::path const& folder,
                                    std::string const& model_id) {
    auto changed = settings.change_checked([&](storage::AppSettings& stored) -> core::Status {
        if (!models::is_model_installed(folder, model_id))
            return core::fail(core::CoreError::not_found(fmt::format("{} is not installed", core::excerpt(model_id))));
        // A copy cut off or changed since it was installed would only fail at its load; refuse it now, as
        // the load would, by its size, whatever digest it was published with.
        auto const model = TRY(models::read_installed_model(folder, model_id));
        auto const path = TRY(models::model_file_path(folder, model_id));
        TRY_VOID(models::check_installed_size(model, path));
        // Reached only when the model is installed, its record and file path can be read, and the
        // file size matches.
        stored.selected_model_id = model_id;
        return {};
    });
    TRY_VOID(changed);
    return {};
}

core::Status delete_selected_model(InferenceRuntime& runtime, storage::SettingsStore& settings,
                                   std::filesystem::path const& folder, std::string const& model_id) {
    auto changed = settings.change_checked([&](storage::AppSettings& stored) -> core::Status {
        // The deletion is handed to release_for_removal as a callback; a failure from either ends
        // the change before the stored selection is cleared.
        TRY_VOID(runtime.release_for_removal(model_id, [&] { return models::delete_model_files(folder, model_id); }));
        if (stored.selected_model_id == model_id)
            stored.selected_model_id.reset();
        return {};
    });
    TRY_VOID(changed);
    return {};
}

} // namespace quelvarn::llama
