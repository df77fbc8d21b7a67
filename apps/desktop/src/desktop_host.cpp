/*
 * Carries out what plug-ins ask of the desktop app. Inference is forwarded to the shared runtime,
 * optionally with a deadline. Key-value storage goes through m_storage, keyed by plug-in id.
 * Clipboard access needs the app handle, which may be null. Each plug-in log message is escaped
 * and written to the app log. It is also kept in a bounded in-memory ring behind a lock.
 * plugin_logs copies that ring for readers, oldest line first.
 */
#include <desktop/desktop_host.h>

#include <fmt/format.h>

#include <core/log.h>
#include <core/text.h>
#include <llama/plugin_inference.h>

namespace quelvarn::desktop {

namespace {

using core::CoreError;
using core::Result;
using core::Status;
using plugin_host::InferReply;

// Returned for clipboard requests made while there is no app handle.
constexpr std::string_view kNoWindow = "the clipboard is only available while the window is open";

// Keeps the inference text and stop reason, with the reply's third field set to false.
InferReply reply_from(llama::PluginInference answer) {
    return {std::move(answer.text), answer.stop_reason, false};
}

} // namespace

// app may be null; only the clipboard methods depend on it, and they check it on each call.
DesktopHost::DesktopHost(platform::AppHandle* app, storage::SharedDatabase database,
                         std::shared_ptr<llama::InferenceRuntime> runtime)
    : m_app(app)
    , m_storage(std::move(database))
    , m_runtime(std::move(runtime)) {}

Result<InferReply> DesktopHost::infer(std::string_view plugin_id, llama::InferRequest const& request) {
    core::log_debug(kDesktopHostLogTarget, "plugin requested inference", {{"plugin", plugin_id}});
    auto answer = TRY(llama::infer_for_plugin(*m_runtime, request));
    return reply_from(std::move(answer));
}

Result<InferReply> DesktopHost::infer_before_deadline(std::string_view plugin_id, llama::InferRequest const& request,
                                                      plugin_host::MonotonicInstant deadline) {
    core::log_debug(kDesktopHostLogTarget, "plugin requested inference", {{"plugin", plugin_id}});
    // A deadline already past fails before any inference starts. Otherwise the deadline is passed
    // on for the runtime to apply.
    if (std::chrono::steady_clock::now() >= deadline)
        return core::fail(CoreError::runtime("the plugin's time limit has passed"));
    auto answer = TRY(llama::infer_for_plugin(*m_runtime, request, deadline));
    return reply_from(std::move(answer));
}

std::optional<std::uint64_t> DesktopHost::storage_bytes_used(std::string_view plugin_id) {
    auto used = m_storage.bytes_used(plugin_id);
    // A storage failure and an unknown usage both become nullopt; the error text is dropped.
    return used ? std::optional(*used) : std::nullopt;
}

Result<std::optional<std::string>> DesktopHost::storage_get(std::string_view plugin_id, std::string_view key) {
    return m_storage.get(plugin_id, key);
}

Status DesktopHost::storage_set(std::string_view plugin_id, std::string_view key, std::string_view value) {
    return m_storage.set(plugin_id, key, value);
}

Status DesktopHost::storage_transaction(std::string_view, std::function<Status()> const& steps) {
    // The plug-in id is not used; the steps run in one storage transaction, and their Status is
    // the result.
    return m_storage.transaction(steps);
}

Result<std::string> DesktopHost::clipboard_read(std::string_view plugin_id) {
    // The read is logged before the handle is checked, so attempts without a window are logged
    // too.
    core::log_info(kDesktopHostLogTarget, "plugin read the clipboard", {{"plugin", plugin_id}});
    if (!m_app)
        return core::fail(CoreError::unsupported(std::string(kNoWindow)));
    auto text = m_app->read_clipboard_text();
    if (!text)
        return core::fail(CoreError::io(fmt::format("cannot read the clipboard: {}", text.error().text)));
    return std::move(*text);
}

Status DesktopHost::clipboard_write(std::string_view plugin_id, std::string_view text) {
    core::log_info(kDesktopHostLogTarget, "plugin replaced the clipboard", {{"plugin", plugin_id}});
    if (!m_app)
        return core::fail(CoreError::unsupported(std::string(kNoWindow)));
    if (auto written = m_app->write_clipboard_text(std::string(text)); !written)
        return core::fail(CoreError::io(fmt::format("cannot write the clipboard: {}", written.error().text)));
    return {};
}

Status DesktopHost::log(std::string_view plugin_id, plugin_host::PluginLogLevel level, std::string_view message) {
    // Raw, a plug-in could forge log lines, drive a terminal, or pass a ring line off as another plug-in's.
    auto const escaped = core::escape_control_characters(message);
    auto const level_name = plugin_host::plugin_log_level_name(level);
    core::log_info(kDesktopHostLogTarget, escaped, {{"plugin", plugin_id}, {"level", level_name}});
    // If the lock cannot be taken, the line still reaches the app log but not the ring.
    if (auto lines = m_log.lock()) {
        // The ring holds at most kPluginLogLines lines; once full, the oldest line is dropped for
        // each new one.
        if ((*lines)->size() >= kPluginLogLines)
            (*lines)->pop_front();
        (*lines)->push_back(fmt::format("[{}] {}: {}", level_name, plugin_id, escaped));
    }
    return {};
}

std::vector<std::string> DesktopHost::plugin_logs() {
    auto lines = m_log.lock();
    if (!lines)
        return {};
    // Returns a copy, so callers never hold the lock. If the lock cannot be taken, the result is
    // empty.
    return {(*lines)->begin(), (*lines)->end()};
}

Status DesktopHost::delete_plugin_storage(std::string_view plugin_id) {
    // Removes every stored key for that plug-in through m_storage.
    return m_storage.remove_all(plugin_id);
}

} // namespace quelvarn::desktop
