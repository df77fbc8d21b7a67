#pragma once
// The running downloads and the one running window import, each under its key (a model id, or
// "__import") with its cancel flag, so the same key never runs twice and a command can stop it. One per
// application, shared by handle; any thread. The lock "download registry" is held only for a lookup, an
// insert, a removal, a flag change, or the action of run_unless_registered.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <core/error.h>
#include <core/poisonable_mutex.h>

namespace quelvarn::models {

inline constexpr std::string_view kImportRegistryKey = "__import";

// Raised once to stop a job; never lowered. Read without ordering constraints.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

class DownloadRegistry {
public:
    // A new, lowered flag registered under `key`; empty when the key is taken. Runtime "download
    // registry" when the lock was broken by an earlier holder.
    [[nodiscard]] core::Result<std::optional<CancelFlag>> insert(std::string_view key);
    // Removes the entry; a broken lock leaves it.
    void remove(std::string_view key);
    // Runs `action` under the lock unless `key` is registered, so no job of that key can start meanwhile;
    // false (and nothing run) when it is registered.
    [[nodiscard]] core::Result<bool> run_unless_registered(std::string_view key,
                                                           std::function<core::Status()> const& action);
    // Raises every registered flag (the owner is going away); a broken lock raises nothing.
    void cancel_all();

private:
    friend core::Status signal_cancel(DownloadRegistry& registry, std::string_view key);
    core::PoisonableMutex<std::map<std::string, CancelFlag, std::less<>>> m_entries;
};

// Raises the flag under `key`; NotFound "no download of {key}" when there is none.
[[nodiscard]] core::Status signal_cancel(DownloadRegistry& registry, std::string_view key);

} // namespace quelvarn::models
