/*
 * Keeps a lock-guarded map from download keys to shared cancel flags, so that one download runs
 * per key and each can be stopped from elsewhere. insert registers a key and hands back its flag;
 * remove drops it; signal_cancel and cancel_all set flags. When the lock cannot be taken, the
 * fallible calls return a runtime error, and remove and cancel_all do nothing.
 */
#include <models/download_registry.h>

#include <fmt/format.h>

#include <core/text.h>

namespace quelvarn::models {

using core::CoreError;

namespace {

CoreError broken_lock() {
    return CoreError::runtime("download registry");
}

} // namespace

core::Result<std::optional<CancelFlag>> DownloadRegistry::insert(std::string_view key) {
    auto entries = m_entries.lock();
    if (!entries)
        return core::fail(broken_lock());
    // A key that is already present yields an empty optional rather than an error, so a duplicate
    // start can be told apart from a failure.
    if ((*entries)->contains(key))
        return std::optional<CancelFlag>();
    auto flag = std::make_shared<std::atomic<bool>>(false);
    (*entries)->emplace(std::string(key), flag);
    return std::optional<CancelFlag>(std::move(flag));
}

void DownloadRegistry::remove(std::string_view key) {
    if (auto entries = m_entries.lock()) {
        if (auto found = (*entries)->find(key); found != (*entries)->end())
            (*entries)->erase(found);
    }
}

core::Result<bool> DownloadRegistry::run_unless_registered(std::string_view key,
                                                           std::function<core::Status()> const& action) {
    auto entries = m_entries.lock();
    if (!entries)
        return core::fail(broken_lock());
    if ((*entries)->contains(key))
        return false;
    // The action runs while the lock is held, so no insert of the same key can slip in between the
    // check and the action.
    TRY_VOID(action());
    return true;
}

void DownloadRegistry::cancel_all() {
    if (auto entries = m_entries.lock())
        for (auto& [key, flag] : **entries)
            flag->store(true, std::memory_order_relaxed);
}

core::Status signal_cancel(DownloadRegistry& registry, std::string_view key) {
    auto entries = registry.m_entries.lock();
    if (!entries)
        return core::fail(broken_lock());
    auto found = (*entries)->find(key);
    if (found == (*entries)->end())
        return core::fail(CoreError::not_found(fmt::format("no download of {}", core::excerpt(key))));
    found->second->store(true, std::memory_order_relaxed);
    return {};
}

} // namespace quelvarn::models
