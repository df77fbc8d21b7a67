#pragma once
// The limits of the plug-in sandbox and the services the host functions act through. The application
// implements HostBridge (the desktop host); tests use a recording fake. A HostBridge is shared by all runs
// and threads: every operation must be safe to call concurrently. Operations block (inference for long).

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <core/error.h>
#include <llama/generation_options.h>
#include <llama/generation_records.h>

namespace quelvarn::plugin_host {

inline constexpr std::string_view kSessionLogTarget = "quelvarn_plugin_host::session";

// One constant set for the whole program; every run copies it into its session.
struct PluginLimits {
    std::chrono::milliseconds call_timeout{15'000};
    std::chrono::milliseconds session_timeout{120'000};
    std::uint64_t max_input_bytes = 1'048'576;
    std::uint64_t max_output_bytes = 1'048'576;
    std::uint64_t max_host_calls = 64;
    std::uint64_t max_inference_calls = 8;
    std::uint64_t storage_quota_bytes = 4'194'304;
    std::uint32_t memory_max_pages = 256;
    std::uint32_t max_tokens = 2048;

    // The memory ceiling in bytes: pages of 64 KiB.
    std::uint64_t memory_limit_bytes() const { return std::uint64_t{memory_max_pages} * 65'536; }
};

enum class PluginLogLevel { Debug, Info, Warn, Error };

std::string_view plugin_log_level_name(PluginLogLevel level); // "debug", "info", "warn", "error"

struct InferReply {
    std::string text;
    llama::StopReason stop_reason = llama::StopReason::EndOfTurn;
    bool mock = false;

    bool operator==(InferReply const&) const = default;
};

using MonotonicInstant = std::chrono::steady_clock::time_point;

class HostBridge {
public:
    virtual ~HostBridge() = default;

    // The first argument is always the plug-in id of the run.
    virtual core::Result<InferReply> infer(std::string_view plugin_id, llama::InferRequest const& request) = 0;
    virtual core::Result<InferReply> infer_before_deadline(std::string_view plugin_id,
                                                           llama::InferRequest const& request,
                                                           MonotonicInstant deadline) = 0;
    // Bytes of keys plus values the plug-in keeps; absent when it cannot be measured.
    virtual std::optional<std::uint64_t> storage_bytes_used(std::string_view plugin_id) = 0;
    virtual core::Result<std::optional<std::string>> storage_get(std::string_view plugin_id, std::string_view key) = 0;
    virtual core::Status storage_set(std::string_view plugin_id, std::string_view key, std::string_view value) = 0;
    virtual core::Result<std::string> clipboard_read(std::string_view plugin_id) = 0;
    virtual core::Status clipboard_write(std::string_view plugin_id, std::string_view text) = 0;
    virtual core::Status log(std::string_view plugin_id, PluginLogLevel level, std::string_view message) = 0;

    // Runs the measure, old-value read, quota test and write of one storage write as one step, so two
    // runs cannot both pass the quota. This default serialises them on one mutex of this bridge; a host
    // whose storage is also changed elsewhere overrides it.
    virtual core::Status storage_transaction(std::string_view plugin_id, std::function<core::Status()> const& steps);

private:
    std::mutex m_storage_mutex;
};

} // namespace quelvarn::plugin_host
