#pragma once
// The application's services for plug-ins: inference on the local model, private storage in the
// database, the system clipboard while the window is open, and a log the plug-ins view reads. One per
// process (the window's AppState, or the command line's run); shared by every plug-in run and safe to
// use from many threads at once. Operations block (inference for long).

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <core/poisonable_mutex.h>
#include <llama/runtime.h>
#include <platform/app_handle.h>
#include <plugin_host/host_bridge.h>
#include <storage/database.h>
#include <storage/plugin_storage.h>

namespace quelvarn::desktop {

inline constexpr std::string_view kDesktopHostLogTarget = "quelvarn_desktop::host";
// The plug-in log keeps this many lines, oldest first.
inline constexpr std::size_t kPluginLogLines = 200;

class DesktopHost final : public plugin_host::HostBridge {
public:
    // Without an application handle (the command line) the clipboard is unsupported. The handle must
    // outlive the host.
    DesktopHost(platform::AppHandle* app, storage::SharedDatabase database,
                std::shared_ptr<llama::InferenceRuntime> runtime);

    core::Result<plugin_host::InferReply> infer(std::string_view plugin_id,
                                                llama::InferRequest const& request) override;
    // At or after the deadline the request never reaches the runtime.
    core::Result<plugin_host::InferReply> infer_before_deadline(std::string_view plugin_id,
                                                                llama::InferRequest const& request,
                                                                plugin_host::MonotonicInstant deadline) override;
    std::optional<std::uint64_t> storage_bytes_used(std::string_view plugin_id) override;
    core::Result<std::optional<std::string>> storage_get(std::string_view plugin_id, std::string_view key) override;
    core::Status storage_set(std::string_view plugin_id, std::string_view key, std::string_view value) override;
    core::Result<std::string> clipboard_read(std::string_view plugin_id) override;
    core::Status clipboard_write(std::string_view plugin_id, std::string_view text) override;
    // One INFO event whatever the level, and one line in the plug-in log; control characters escaped.
    core::Status log(std::string_view plugin_id, plugin_host::PluginLogLevel level, std::string_view message) override;

    // The quota test and the write in one BEGIN IMMEDIATE transaction under one hold of the database
    // lock, so neither two runs nor two processes on one data folder can both pass the quota.
    core::Status storage_transaction(std::string_view plugin_id, std::function<core::Status()> const& steps) override;

    // A copy of the plug-in log, oldest first; empty when its lock is poisoned.
    std::vector<std::string> plugin_logs();

    // Deletes every stored pair of one plug-in (its uninstall from the window).
    [[nodiscard]] core::Status delete_plugin_storage(std::string_view plugin_id);

private:
    platform::AppHandle* m_app;
    storage::PluginStorage m_storage;
    std::shared_ptr<llama::InferenceRuntime> m_runtime;
    core::PoisonableMutex<std::deque<std::string>> m_log;
};

} // namespace quelvarn::desktop
