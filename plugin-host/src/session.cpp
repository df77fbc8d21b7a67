/*
 * Holds the per-run session state and the gate every host function call passes through. A session
 * is created per run and shared behind a poisonable mutex. Before a host function acts,
 * admit_host_call checks the session's deadline, its call budget and its permission, recording any
 * refusal. After it acts, record_host_outcome records success or failure. bind_host_functions
 * turns the fixed table of six functions into engine entries tied to one session, and
 * check_storage_key validates keys before storage is touched.
 */
#include <plugin_host/session.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include <core/log.h>
#include <core/text.h>

namespace quelvarn::plugin_host {

using core::CoreError;
using core::Result;
using core::Status;
using plugins::Permission;

namespace {

// Each host function with the permission it needs; quelvarn_log needs none.
constexpr std::array<HostFunctionSpec, 6> kHostFunctions{{
    {"quelvarn_log", std::nullopt},
    {"quelvarn_infer", Permission::AiInference},
    {"quelvarn_storage_get", Permission::StorageLocal},
    {"quelvarn_storage_set", Permission::StorageLocal},
    {"quelvarn_clipboard_read", Permission::ClipboardRead},
    {"quelvarn_clipboard_write", Permission::ClipboardWrite},
}};

// True for C0 controls and DEL, and for C1 controls as their two-byte UTF-8 form. For example
// "\xC2\x85" is flagged at its first byte, while a lone 0xC2 at the end of the key is not.
bool is_control(std::string_view key, std::size_t index) {
    auto byte = static_cast<unsigned char>(key[index]);
    if (byte < 0x20 || byte == 0x7F)
        return true;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    return byte == 0xC2 && index + 1 < key.size() && static_cast<unsigned char>(key[index + 1]) <= 0x9F;
}

} // namespace

std::string_view plugin_log_level_name(PluginLogLevel level) {
    switch (level) {
    case PluginLogLevel::Debug:
        return "debug";
    case PluginLogLevel::Info:
        return "info";
    case PluginLogLevel::Warn:
        return "warn";
    case PluginLogLevel::Error:
        return "error";
    }
    // Out-of-range values fall back to "info".
    return "info";
}

// One mutex for every plug-in, since the id is ignored, so all storage transactions run one at a
// time. The status the steps return is passed through unchanged.
Status HostBridge::storage_transaction(std::string_view, std::function<Status()> const& steps) {
    std::lock_guard lock(m_storage_mutex);
    return steps();
}

SharedSession new_plugin_session(std::string plugin_id, plugins::PermissionGrant grant,
                                 std::shared_ptr<HostBridge> host, PluginLimits const& limits) {
    PluginSession session;
    session.plugin_id = std::move(plugin_id);
    session.grant = std::move(grant);
    session.limits = limits;
    // The session timeout counts from creation, not from the first host call.
    session.deadline = std::chrono::steady_clock::now() + limits.session_timeout;
    session.host = std::move(host);
    return std::make_shared<core::PoisonableMutex<PluginSession>>(std::move(session));
}

// Checks in order: deadline, call budget, permission. Each refusal records an entry before
// failing, so refused calls also count toward the budget. A call that passes records nothing here;
// record_host_outcome adds its entry afterwards. With max_host_calls 3, once three entries exist
// every further call is throttled.
Status admit_host_call(PluginSession& session, std::string_view function, std::optional<Permission> permission) {
    auto record = [&](HostCallOutcome outcome) {
        session.host_calls.push_back({std::string(function), std::move(outcome)});
    };
    // A call past the deadline is recorded as throttled, the same kind as an exhausted budget.
    if (std::chrono::steady_clock::now() >= session.deadline) {
        record(HostCallThrottled{});
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(session.limits.session_timeout).count();
        return core::fail(CoreError::permission_denied(
            fmt::format("plugin {} ran past its {} second limit", session.plugin_id, seconds)));
    }
    if (session.host_calls.size() >= session.limits.max_host_calls) {
        record(HostCallThrottled{});
        return core::fail(CoreError::permission_denied(fmt::format("plugin {} exceeded its budget of {} host calls",
                                                                   session.plugin_id, session.limits.max_host_calls)));
    }
    auto const& granted = session.grant.granted;
    // A function with no permission in the table skips this check.
    if (permission && std::find(granted.begin(), granted.end(), *permission) == granted.end()) {
        auto display = std::string(plugins::permission_display_name(*permission));
        record(HostCallDenied{display});
        core::log_warn(kSessionLogTarget, "refused a host call the plugin has no permission for",
                       {{"plugin", session.plugin_id}, {"function", std::string(function)}, {"permission", display}});
        return core::fail(CoreError::permission_denied(
            fmt::format("plugin {} called {} without {}", session.plugin_id, function, display)));
    }
    return {};
}

// Records one entry per admitted call. Only the first failure's text is kept, so later failures do
// not replace the one choose_run_failure reports.
Status record_host_outcome(PluginSession& session, std::string_view function, Status result) {
    if (result) {
        session.host_calls.push_back({std::string(function), HostCallAllowed{}});
        return result;
    }
    session.host_calls.push_back({std::string(function), HostCallFailed{core::interface_error_code(result.error())}});
    if (!session.first_failure)
        session.first_failure = result.error().display();
    return result;
}

// A key must be non-empty, at most 128 characters counted as scalar values rather than bytes, and
// free of control characters. It is returned as an owned copy.
Result<std::string> check_storage_key(std::string_view key) {
    if (key.empty())
        return core::fail(CoreError::invalid_input("storage key must not be empty"));
    if (core::scalar_count(key) > 128)
        return core::fail(CoreError::invalid_input("storage key must be at most 128 characters"));
    for (std::size_t index = 0; index < key.size(); ++index)
        if (is_control(key, index))
            return core::fail(CoreError::invalid_input("storage key must not contain control characters"));
    return std::string(key);
}

std::span<HostFunctionSpec const> host_function_specs() {
    return kHostFunctions;
}

// Each entry captures the shared session pointer and its own copy of the name, so the engine's
// entries keep the session alive for as long as they exist.
std::vector<engine::HostFunctionEntry> bind_host_functions(SharedSession const& session) {
    std::vector<engine::HostFunctionEntry> entries;
    for (auto const& spec : kHostFunctions) {
        auto name = std::string(spec.name);
        entries.push_back({name, [session, name](std::string const& argument) {
                               return call_host_function(session, name, argument);
                           }});
    }
    return entries;
}

} // namespace quelvarn::plugin_host
