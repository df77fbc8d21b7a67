#pragma once
// The settings record: every user preference in one JSON text under the key "app_settings" of the
// `settings` table, held to its ranges on every load and store. There is no cached copy: each reader
// loads it. load_settings and store_settings take the database lock; a read-change-write of the record
// goes through the process's SettingsStore (settings_store.h), which owns the lock that orders them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <core/json.h>
#include <core/profiles.h>

#include <storage/database.h>

namespace quelvarn::storage {

enum class Language { En, De };
enum class Theme { Light, Dark, System };
// The profile and the policy are core's, shared with the machine rules below storage; the record
// names them as its own fields.
using core::MemoryPolicy;
using core::PerformanceProfile;

// The written form of each value ("en", "system").
std::string_view language_text(Language value);
std::string_view theme_text(Theme value);
// Exact and case-sensitive.
std::optional<Language> parse_language(std::string_view text);
std::optional<Theme> parse_theme(std::string_view text);

// "auto"
std::string default_voice_language();

// Field order is the order of the written JSON object.
struct AppSettings {
    Language language = Language::En;
    Theme theme = Theme::System;
    PerformanceProfile performance_profile = PerformanceProfile::Balanced;
    MemoryPolicy memory_policy = MemoryPolicy::Balanced;
    std::optional<std::string> models_dir;
    std::optional<std::string> data_dir;
    bool telemetry_enabled = false;
    bool allow_remote_ai = false;
    std::uint8_t max_concurrent_downloads = 2; // 1..4
    std::optional<std::string> selected_model_id;
    bool auto_load_last_model = true;
    std::optional<std::uint32_t> unload_after_idle_minutes; // at most 1440; 0 means never
    std::optional<std::uint32_t> context_length_override;   // 256..131072
    std::optional<std::uint32_t> threads_override;          // 1..256
    bool onboarding_completed = false;
    std::string voice_language = default_voice_language(); // "auto", "en", "de", "ru" or "uk"
    std::optional<std::string> speech_model_id;
    bool chat_thinking = false;

    bool operator==(AppSettings const&) const = default;
};

// Every range applied, each rule on its own field; absent values stay absent.
AppSettings sanitise_settings(AppSettings settings);

// Reading: one object; unknown keys ignored, missing keys defaulted; a wrong type, an unknown
// enumeration spelling, a fraction, a negative or too large number is InvalidInput. Not sanitised.
[[nodiscard]] Result<AppSettings> app_settings_from_json(core::Json const& json);
// The same from text, which also refuses a key given twice and anything but blanks after the object.
[[nodiscard]] Result<AppSettings> parse_app_settings(std::string_view text);

// The stored record's reading, field by field: a field whose value breaks its rule keeps its default
// and is named in `defaulted`, so one bad value does not cost the others. Text that is not one JSON
// object (or repeats a key) is still InvalidInput. Not sanitised.
struct DefaultedField {
    std::string key;
    core::CoreError error;
};
struct SettingsRead {
    AppSettings settings;
    std::vector<DefaultedField> defaulted;
};
[[nodiscard]] Result<SettingsRead> parse_stored_settings(std::string_view text);

// Writing: all 18 keys in field order, absent values as null, no blanks between tokens.
core::OrderedJson app_settings_to_json(AppSettings const& settings);
void write_app_settings(AppSettings const& settings, std::string& out);

// The stored record, sanitised; the defaults when nothing is stored or the stored text is not a JSON
// object; a field that breaks its rule takes its default and is logged once (WARN, with its name).
// Storage failures (lock poisoned, statement, a value that is not text) are returned.
[[nodiscard]] Result<AppSettings> load_settings(Database& database);
// Stores the sanitised form of `settings`.
[[nodiscard]] Status store_settings(Database& database, AppSettings const& settings);

} // namespace quelvarn::storage
