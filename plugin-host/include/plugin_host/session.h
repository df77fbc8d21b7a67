#pragma once
// The state one plug-in run shares between its six host functions and the run itself, the admission
// test of every host call, and the host functions. The session sits behind one poisonable mutex; host
// functions run on the thread that calls into the module, one at a time, and hold it until their reply
// is ready (across an inference).

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <core/error.h>
#include <core/poisonable_mutex.h>
#include <plugin_host/engine.h>
#include <plugin_host/host_bridge.h>
#include <plugins/permission.h>

namespace quelvarn::plugin_host {

struct HostCallAllowed {
    bool operator==(HostCallAllowed const&) const = default;
};
struct HostCallDenied {
    std::string permission; // display name, "AiInference"
    bool operator==(HostCallDenied const&) const = default;
};
struct HostCallFailed {
    std::string code; // interface code, "invalid_input"
    bool operator==(HostCallFailed const&) const = default;
};
struct HostCallThrottled {
    bool operator==(HostCallThrottled const&) const = default;
};
using HostCallOutcome = std::variant<HostCallAllowed, HostCallDenied, HostCallFailed, HostCallThrottled>;

struct HostCall {
    std::string function;
    HostCallOutcome outcome;
    bool operator==(HostCall const&) const = default;
};

struct PluginSession {
    std::string plugin_id;
    plugins::PermissionGrant grant;
    std::vector<HostCall> host_calls;
    std::optional<std::string> first_failure; // full text of the first failed host operation
    PluginLimits limits;
    MonotonicInstant deadline;
    std::shared_ptr<HostBridge> host;
    std::uint64_t inference_calls = 0;
    bool used_mock = false;
};

using SharedSession = std::shared_ptr<core::PoisonableMutex<PluginSession>>;

// The deadline is now plus the session timeout.
SharedSession new_plugin_session(std::string plugin_id, plugins::PermissionGrant grant,
                                 std::shared_ptr<HostBridge> host, PluginLimits const& limits);

// Deadline, then the host-call budget, then the permission; a refusal is recorded and returned.
[[nodiscard]] core::Status admit_host_call(PluginSession& session, std::string_view function,
                                           std::optional<plugins::Permission> permission);
// Appends allowed, or failed with the interface code (and keeps the first failure's text).
core::Status record_host_outcome(PluginSession& session, std::string_view function, core::Status result);
[[nodiscard]] core::Result<std::string> check_storage_key(std::string_view key);

struct HostFunctionSpec {
    std::string_view name;
    std::optional<plugins::Permission> permission;
};

// The six host functions in registration order, with the permission each needs.
std::span<HostFunctionSpec const> host_function_specs();

// The six host functions bound to one session, for the engine.
std::vector<engine::HostFunctionEntry> bind_host_functions(SharedSession const& session);

// One host function on one argument text: the reply bytes, or the failure text that ends the call.
engine::HostReply call_host_function(SharedSession const& session, std::string_view name, std::string const& argument);

} // namespace quelvarn::plugin_host
