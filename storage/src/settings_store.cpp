/*
 * Serialises edits to the settings record. change_checked holds the store's mutex across load,
 * edit, store and a reload, so two edits through one store cannot overwrite each other's changes.
 */
#include <storage/settings_store.h>

namespace quelvarn::storage {

SettingsStore::SettingsStore(SharedDatabase database)
    : m_database(std::move(database)) {}

Result<AppSettings> SettingsStore::load() const {
    return load_settings(*m_database);
}

Result<AppSettings> SettingsStore::change(std::function<void(AppSettings&)> const& edit,
                                          std::function<void(AppSettings const&)> const& then) {
    return change_checked(
        [&](AppSettings& settings) -> Status {
            edit(settings);
            return {};
        },
        then);
}

Result<AppSettings> SettingsStore::change_checked(std::function<Status(AppSettings&)> const& edit,
                                                  std::function<void(AppSettings const&)> const& then) {
    std::lock_guard lock(m_lock);
    auto settings = TRY(load_settings(*m_database));
    // A failing edit returns before anything is stored.
    TRY_VOID(edit(settings));
    TRY_VOID(store_settings(*m_database, settings));
    // The record is read back, so `then` and the caller get the sanitised form: an edit to 9
    // concurrent downloads comes back as 4.
    auto stored = TRY(load_settings(*m_database));
    if (then)
        then(stored);
    return stored;
}

Status SettingsStore::adopt_installed_model(std::string const& model_id) {
    TRY_VOID(change([&](AppSettings& stored) {
        // This only fills an empty choice; an existing selection is kept.
        if (!stored.selected_model_id)
            stored.selected_model_id = model_id;
    }));
    return {};
}

} // namespace quelvarn::storage
