#pragma once
// One run of one declared capability of an installed plug-in: a fresh instance and session, the call,
// and the reply turned into a RunOutcome or the failure the recorded host calls explain best.
// Blocking, on the caller's thread; holds no global lock, so runs may proceed at once on many threads.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <core/error.h>
#include <core/json.h>
#include <plugin_host/host_bridge.h>
#include <plugin_host/session.h>
#include <plugins/install.h>
#include <plugins/registry.h>

namespace quelvarn::plugin_host {

// The largest module file a run reads.
inline constexpr std::uint64_t kMaxModuleBytes = 64ull << 20;

struct PluginHost {
    PluginLimits limits;
    std::shared_ptr<HostBridge> host;
};

struct CapabilityRequest {
    std::string capability_id;
    std::string input;
    std::optional<std::string> locale; // "en" when absent
    core::OrderedJson options;         // null when the caller has none
};

struct CapabilityInput {
    std::string capability;
    std::string input;
    core::OrderedJson options;
    std::string locale;
    std::string host_api;
};

struct RunOutcome {
    std::string output;
    bool used_mock_ai = false;
    std::vector<HostCall> host_calls;
    std::uint64_t duration_ms = 0;
};

struct ReplyError {
    std::optional<std::string> code;
    std::optional<std::string> message;
};

struct Reply {
    std::optional<std::string> output;
    std::optional<ReplyError> error;
};

[[nodiscard]] core::Result<RunOutcome> run_capability(PluginHost const& host, plugins::InstalledPlugin const& plugin,
                                                      CapabilityRequest const& request);

// The installation's check of a plug-in's entry module: a module whose initial memory is above the limit
// could never run, and is refused as a run would be, with the memory-limit case and `limit_bytes`, and
// the reason "initial_memory". A module whose headers do not read is left to its first run to explain.
plugins::EntryCheck entry_check(PluginLimits const& limits);

// Compact JSON, keys in order: capability, input, options, locale, host_api.
std::string write_capability_input(CapabilityInput const& input);

// Builds the instance (the limits' memory ceiling and call time limit, the six host functions bound to
// the session) and calls the export once; the output bytes, or the run's failure before step 18's choice.
[[nodiscard]] core::Result<std::string> call_plugin_entry(PluginLimits const& limits, std::string const& module_bytes,
                                                          std::string const& export_name, std::string const& input,
                                                          SharedSession const& session);

// After a failed call: the first denied host call, else the first throttled one, else the first failed
// host operation's text, else the call's own failure.
core::CoreError choose_run_failure(PluginSession const& session, std::vector<HostCall> const& calls,
                                   core::CoreError call_failure);

// A JSON object with optional `output` and `error`; InvalidInput with the reader's text otherwise.
[[nodiscard]] core::Result<Reply> read_reply(std::string_view bytes);

core::OrderedJson host_call_json(HostCall const& call);
core::OrderedJson run_outcome_json(RunOutcome const& outcome);

// What the plug-ins view shows of the sandbox: the host API version, the six host functions with the
// permission each needs, and the figures of `limits`; inference is never mock in this program.
core::OrderedJson plugin_runtime_info_json(PluginLimits const& limits);

} // namespace quelvarn::plugin_host
