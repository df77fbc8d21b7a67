#include <storage/settings.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <utility>

#include <core/log.h>

#include "log_targets.h"
#include "statement.h"

namespace quelvarn::storage {

namespace {

constexpr char kSettingsKey[] = "app_settings";

template <typename T> void clamp_present(std::optional<T>& value, T low, T high) {
    if (value)
        *value = std::clamp(*value, low, high);
}

bool is_known_voice_language(std::string_view code) {
    constexpr std::array<std::string_view, 5> known = {"auto", "en", "de", "ru", "uk"};
    return std::ranges::find(known, code) != known.end();
}

// The stored text, or nothing when no row holds one. The lock is held only for the query.
Result<std::optional<std::string>> read_stored_text(Database& database) {
    auto locked = TRY(lock_database(database));
    // Kept: every chat turn reads the settings.
    auto statement = TRY(Statement::prepare_kept(*locked, "SELECT value FROM settings WHERE key = ?1", {kSettingsKey}));
    if (!TRY(statement.step()))
        return std::optional<std::string>();
    return TRY(statement.text(0));
}

// One warning per bad field of a stored text: every reader loads the record, and the command line never
// stores it back, so the same text is read many times.
void warn_about_defaulted(std::string const& text, std::vector<DefaultedField> const& defaulted) {
    static std::mutex warned_lock;
    static std::string warned_text;
    {
        std::lock_guard guard(warned_lock);
        if (warned_text == text)
            return;
        warned_text = text;
    }
    for (auto const& field : defaulted)
        core::log_warn(kSettingsLog, "a stored setting could not be read; it takes its default",
                       {{"field", field.key}, {"error", field.error.text}});
}

// The record a stored text makes. A text that is not a JSON object is replaced whole by the defaults,
// without a word; a bad field takes its default alone. Either way the next store writes a clean
// record. Every chat turn reads the settings and the text seldom changes, so the record of the text
// read last is kept and a text is parsed again only when it differs.
AppSettings settings_from_text(std::string const& text) {
    static std::mutex last_lock;
    static std::optional<std::pair<std::string, AppSettings>> last;
    {
        std::lock_guard guard(last_lock);
        if (last && last->first == text)
            return last->second;
    }
    AppSettings settings;
    if (auto parsed = parse_stored_settings(text)) {
        if (!parsed->defaulted.empty())
            warn_about_defaulted(text, parsed->defaulted);
        settings = sanitise_settings(std::move(parsed->settings));
    }
    std::lock_guard guard(last_lock);
    last.emplace(text, settings);
    return settings;
}

} // namespace

AppSettings sanitise_settings(AppSettings s) {
    s.max_concurrent_downloads = std::clamp<std::uint8_t>(s.max_concurrent_downloads, 1, 4);
    clamp_present<std::uint32_t>(s.context_length_override, 256, 131072);
    clamp_present<std::uint32_t>(s.threads_override, 1, 256);
    clamp_present<std::uint32_t>(s.unload_after_idle_minutes, 0, 1440);
    if (!is_known_voice_language(s.voice_language))
        s.voice_language = default_voice_language();
    return s;
}

Result<AppSettings> load_settings(Database& database) {
    auto stored = TRY(read_stored_text(database));
    if (!stored)
        return AppSettings{};
    return settings_from_text(*stored);
}

Status store_settings(Database& database, AppSettings const& settings) {
    std::string text;
    write_app_settings(sanitise_settings(settings), text);
    auto locked = TRY(lock_database(database));
    // Every window start stores the record back; when the text is already there, a write would only
    // cost a commit (a disk sync) on the way to the first window.
    {
        auto stored =
            TRY(Statement::prepare_kept(*locked, "SELECT value FROM settings WHERE key = ?1", {kSettingsKey}));
        if (TRY(stored.step()) && stored.text(0) == text)
            return {};
    }
    auto statement = TRY(Statement::prepare(locked->handle(),
                                            "INSERT INTO settings (key, value) VALUES (?1, ?2) "
                                            "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                                            {kSettingsKey, text}));
    TRY(statement.run());
    return {};
}

} // namespace quelvarn::storage
