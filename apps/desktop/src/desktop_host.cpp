#include <desktop/desktop_host.h>

#include <fmt/format.h>

#include <core/ids.h>
#include <core/log.h>
#include <core/text.h>
#include <llama/plugin_inference.h>
#include <storage/statement.h>

namespace quelvarn::desktop {

namespace {

using core::CoreError;
using core::Result;
using core::Status;
using plugin_host::InferReply;

constexpr std::string_view kNoWindow = "the clipboard is only available while the window is open";

// The database hold of the storage transaction running on this thread, and whose host it belongs to.
struct HeldDatabase {
    DesktopHost const* host = nullptr;
    storage::LockedDatabase* database = nullptr;
};
thread_local HeldDatabase t_held;

InferReply reply_from(llama::PluginInference answer) {
    return {std::move(answer.text), answer.stop_reason, false};
}

} // namespace

DesktopHost::DesktopHost(platform::AppHandle* app, storage::SharedDatabase database,
                         std::shared_ptr<llama::InferenceRuntime> runtime)
    : m_app(app)
    , m_database(std::move(database))
    , m_runtime(std::move(runtime)) {}

template <typename T, typename Body> Result<T> DesktopHost::with_database(Body&& body) {
    if (t_held.host == this)
        return body(*t_held.database);
    auto locked = TRY(storage::lock_database(*m_database));
    return body(locked);
}

Result<InferReply> DesktopHost::infer(std::string_view plugin_id, llama::InferRequest const& request) {
    core::log_debug(kDesktopHostLogTarget, "plugin requested inference", {{"plugin", plugin_id}});
    auto answer = TRY(llama::infer_for_plugin(*m_runtime, request));
    return reply_from(std::move(answer));
}

Result<InferReply> DesktopHost::infer_before_deadline(std::string_view plugin_id, llama::InferRequest const& request,
                                                      plugin_host::MonotonicInstant deadline) {
    core::log_debug(kDesktopHostLogTarget, "plugin requested inference", {{"plugin", plugin_id}});
    if (std::chrono::steady_clock::now() >= deadline)
        return core::fail(CoreError::runtime("the plugin's time limit has passed"));
    auto answer = TRY(llama::infer_for_plugin(*m_runtime, request, deadline));
    return reply_from(std::move(answer));
}

std::optional<std::uint64_t> DesktopHost::storage_bytes_used(std::string_view plugin_id) {
    auto row = with_database<std::optional<std::vector<storage::SqlValue>>>([&](storage::LockedDatabase& database) {
        return storage::query_first_row(database,
                                        "SELECT COALESCE(SUM(LENGTH(CAST(key AS BLOB)) + LENGTH(CAST(value AS BLOB))), "
                                        "0) FROM plugin_storage WHERE plugin_id = ?1",
                                        {plugin_id});
    });
    if (!row || !*row || (*row)->empty())
        return std::nullopt;
    auto const* count = std::get_if<std::int64_t>(&(**row)[0]);
    if (!count)
        return std::nullopt;
    return *count < 0 ? 0 : static_cast<std::uint64_t>(*count);
}

Result<std::optional<std::string>> DesktopHost::storage_get(std::string_view plugin_id, std::string_view key) {
    auto row = TRY(with_database<std::optional<std::vector<storage::SqlValue>>>([&](storage::LockedDatabase& database) {
        return storage::query_first_row(database, "SELECT value FROM plugin_storage WHERE plugin_id = ?1 AND key = ?2",
                                        {plugin_id, key});
    }));
    if (!row || row->empty())
        return std::optional<std::string>();
    if (auto const* text = std::get_if<std::string>(&(*row)[0]))
        return std::optional<std::string>(*text);
    return std::optional<std::string>();
}

Status DesktopHost::storage_set(std::string_view plugin_id, std::string_view key, std::string_view value) {
    auto const now = core::unix_now();
    auto changed = with_database<std::int64_t>([&](storage::LockedDatabase& database) {
        return storage::execute_statement(database,
                                          "INSERT INTO plugin_storage (plugin_id, key, value, updated_at) "
                                          "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (plugin_id, key) DO UPDATE SET "
                                          "value = excluded.value, updated_at = excluded.updated_at",
                                          {plugin_id, key, value, now});
    });
    if (!changed)
        return core::fail(std::move(changed).error());
    return {};
}

Status DesktopHost::storage_transaction(std::string_view, std::function<Status()> const& steps) {
    if (t_held.host == this)
        return steps();
    auto locked = TRY(storage::lock_database(*m_database));
    // IMMEDIATE takes SQLite's write lock at once, so another process cannot measure in between.
    TRY(storage::execute_statement(locked, "BEGIN IMMEDIATE"));
    t_held = {this, &locked};
    Status outcome = [&]() -> Status {
        try {
            return steps();
        } catch (...) {
            t_held = {};
            (void)storage::execute_statement(locked, "ROLLBACK");
            throw;
        }
    }();
    t_held = {};
    if (!outcome) {
        (void)storage::execute_statement(locked, "ROLLBACK");
        return outcome;
    }
    if (auto committed = storage::execute_statement(locked, "COMMIT"); !committed) {
        (void)storage::execute_statement(locked, "ROLLBACK");
        return core::fail(std::move(committed).error());
    }
    return {};
}

Result<std::string> DesktopHost::clipboard_read(std::string_view plugin_id) {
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
    if (auto lines = m_log.lock()) {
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
    return {(*lines)->begin(), (*lines)->end()};
}

Status DesktopHost::delete_plugin_storage(std::string_view plugin_id) {
    auto deleted = with_database<std::int64_t>([&](storage::LockedDatabase& database) {
        return storage::execute_statement(database, "DELETE FROM plugin_storage WHERE plugin_id = ?1", {plugin_id});
    });
    if (!deleted)
        return core::fail(std::move(deleted).error());
    return {};
}

} // namespace quelvarn::desktop
