#pragma once
// The settings record's one owner: the database it lives in and the lock that every read-change-write
// of it takes. One per process, built with the services; any thread may call, and every call blocks
// on the database lock (a change first on the store's own lock, which is never taken while the
// database lock is held).

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <storage/database.h>
#include <storage/settings.h>

namespace quelvarn::storage {

class SettingsStore {
public:
    explicit SettingsStore(SharedDatabase database);

    // The stored record as load_settings reads it.
    [[nodiscard]] Result<AppSettings> load() const;

    // Under the store's lock: loads the record, lets `edit` change it, stores it and reads it back.
    // A record that cannot be read is never overwritten and `edit` is not called. `then`, when given,
    // receives the record read back before the lock is released, so that what it applies follows the
    // order of the stores.
    [[nodiscard]] Result<AppSettings> change(std::function<void(AppSettings&)> const& edit,
                                             std::function<void(AppSettings const&)> const& then = nullptr);
    // The same with an edit that can fail: its failure is answered and nothing is stored.
    [[nodiscard]] Result<AppSettings> change_checked(std::function<Status(AppSettings&)> const& edit,
                                                     std::function<void(AppSettings const&)> const& then = nullptr);

    // In one change: a model that has just been installed becomes the selected model when none is selected
    // yet, so that the chat offers to load it; a selection already made is kept.
    [[nodiscard]] Status adopt_installed_model(std::string const& model_id);

private:
    SharedDatabase m_database;
    // std::mutex has no broken state: a holder that ended abnormally cannot keep later callers out.
    std::mutex m_lock;
};

using SharedSettingsStore = std::shared_ptr<SettingsStore>;

} // namespace quelvarn::storage
