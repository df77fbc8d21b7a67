/*
 * Converts AppSettings to and from JSON. read_fields fills a default record one field at a time
 * and hands each bad field to a FieldFailure callback. The strict path (app_settings_from_json,
 * parse_app_settings) fails on the first bad field, while parse_stored_settings notes the field in
 * `defaulted` and keeps its default. A missing member keeps its default on both paths, and members
 * with unknown keys are ignored. Writing emits every field in one fixed order, with empty
 * optionals as null, and the enum fields go through the same name tables in both directions.
 */
#include <storage/settings.h>

#include <functional>
#include <utility>

#include <fmt/format.h>

#include <core/enum_names.h>

namespace quelvarn::storage {

namespace {

// Only these names are read back: any other string in "language" is a bad field.
constexpr std::pair<Language, std::string_view> kLanguages[] = {{Language::En, "en"}, {Language::De, "de"}};
constexpr std::pair<Theme, std::string_view> kThemes[] = {
    {Theme::Light, "light"}, {Theme::Dark, "dark"}, {Theme::System, "system"}};

using core::Json;

// For example, "`telemetry_enabled` must be true or false".
core::CoreError type_error(std::string_view key, std::string_view expected) {
    return core::CoreError::invalid_input(fmt::format("`{}` must be {}", key, expected));
}

// The returned reader refers to the table by reference, so the table must outlive it; these tables
// are namespace-scope constants.
template <typename E, std::size_t N> auto enum_reader(std::pair<E, std::string_view> const (&names)[N]) {
    return [&names](Json const& value, std::string_view key) -> Result<E> {
        // A non-string and an unknown name both fall through to the same error.
        if (value.is_string())
            if (auto parsed = core::enum_named(names, value.get_ref<std::string const&>()))
                return *parsed;
        // For kThemes, this builds "\"light\", \"dark\", \"system\"", giving "`theme` must be one
        // of \"light\", \"dark\", \"system\"".
        std::string accepted;
        for (auto const& [ignored, text] : names)
            accepted += fmt::format("{}\"{}\"", accepted.empty() ? "" : ", ", text);
        return core::fail(type_error(key, "one of " + accepted));
    };
}

Result<bool> read_bool(Json const& value, std::string_view key) {
    // No coercion: 0, 1 or "true" are refused.
    if (!value.is_boolean())
        return core::fail(type_error(key, "true or false"));
    return value.get<bool>();
}

Result<std::string> read_text(Json const& value, std::string_view key) {
    if (!value.is_string())
        return core::fail(type_error(key, "a string"));
    return value.get<std::string>();
}

Result<std::optional<std::string>> read_optional_text(Json const& value, std::string_view key) {
    // An explicit null clears the field. A missing member leaves it untouched, because read_field
    // never calls the reader.
    if (value.is_null())
        return std::optional<std::string>();
    if (!value.is_string())
        return core::fail(type_error(key, "a string or null"));
    return value.get<std::string>();
}

Result<std::uint8_t> read_u8(Json const& value, std::string_view key) {
    // The key is wrapped in backticks, like the messages from type_error.
    return core::read_integer<std::uint8_t>(value, fmt::format("`{}`", key));
}

Result<std::optional<std::uint32_t>> read_optional_u32(Json const& value, std::string_view key) {
    // The values are not clamped here; sanitise_settings clamps them afterwards.
    if (value.is_null())
        return std::optional<std::uint32_t>();
    return TRY(core::read_integer<std::uint32_t>(value, fmt::format("`{}`", key)));
}

// What becomes of a field whose value breaks its rule: the strict reading fails, the stored record's
// reading keeps the default and notes the field.
using FieldFailure = std::function<Status(std::string_view key, core::CoreError error)>;

// The field is assigned only after a successful read, so a bad value leaves the default in place.
// What a failure does is up to `failed`.
template <typename T, typename Reader>
Status read_field(Json const& object, std::string_view key, T& field, Reader&& reader, FieldFailure const& failed) {
    auto const* value = core::find_member(object, key);
    if (!value)
        return {};
    auto read = reader(*value, key);
    if (!read)
        return failed(key, std::move(read).error());
    field = std::move(*read);
    return {};
}

Result<AppSettings> read_fields(Json const& json, FieldFailure const& failed) {
    // A value that is not an object fails whatever the callback is; settings_from_text then falls
    // back to the whole default record.
    if (!json.is_object())
        return core::fail(core::CoreError::invalid_input("the settings must be a JSON object"));
    AppSettings s;
    auto const language = enum_reader(kLanguages);
    auto const theme = enum_reader(kThemes);
    auto const profile = enum_reader(core::kPerformanceProfileNames);
    auto const policy = enum_reader(core::kMemoryPolicyNames);
    // Each TRY_VOID stops only if `failed` returns an error. With the strict callback that happens
    // at the first bad field; with the noting callback it never does.
    TRY_VOID(read_field(json, "language", s.language, language, failed));
    TRY_VOID(read_field(json, "theme", s.theme, theme, failed));
    TRY_VOID(read_field(json, "performance_profile", s.performance_profile, profile, failed));
    TRY_VOID(read_field(json, "memory_policy", s.memory_policy, policy, failed));
    TRY_VOID(read_field(json, "models_dir", s.models_dir, read_optional_text, failed));
    TRY_VOID(read_field(json, "data_dir", s.data_dir, read_optional_text, failed));
    TRY_VOID(read_field(json, "telemetry_enabled", s.telemetry_enabled, read_bool, failed));
    TRY_VOID(read_field(json, "allow_remote_ai", s.allow_remote_ai, read_bool, failed));
    TRY_VOID(read_field(json, "max_concurrent_downloads", s.max_concurrent_downloads, read_u8, failed));
    TRY_VOID(read_field(json, "selected_model_id", s.selected_model_id, read_optional_text, failed));
    TRY_VOID(read_field(json, "auto_load_last_model", s.auto_load_last_model, read_bool, failed));
    TRY_VOID(read_field(json, "unload_after_idle_minutes", s.unload_after_idle_minutes, read_optional_u32, failed));
    TRY_VOID(read_field(json, "context_length_override", s.context_length_override, read_optional_u32, failed));
    TRY_VOID(read_field(json, "threads_override", s.threads_override, read_optional_u32, failed));
    TRY_VOID(read_field(json, "onboarding_completed", s.onboarding_completed, read_bool, failed));
    // Any string is accepted here; sanitise_settings replaces a language it does not know.
    TRY_VOID(read_field(json, "voice_language", s.voice_language, read_text, failed));
    TRY_VOID(read_field(json, "speech_model_id", s.speech_model_id, read_optional_text, failed));
    TRY_VOID(read_field(json, "chat_thinking", s.chat_thinking, read_bool, failed));
    return s;
}

} // namespace

std::string_view language_text(Language value) {
    return core::enum_name(kLanguages, value);
}
std::string_view theme_text(Theme value) {
    return core::enum_name(kThemes, value);
}
std::optional<Language> parse_language(std::string_view text) {
    return core::enum_named(kLanguages, text);
}
std::optional<Theme> parse_theme(std::string_view text) {
    return core::enum_named(kThemes, text);
}

std::string default_voice_language() {
    // This must stay among the codes sanitise_settings accepts; otherwise the default would itself
    // be replaced on every sanitise.
    return "auto";
}

Result<AppSettings> app_settings_from_json(Json const& json) {
    // Turns every field failure into the result, so the whole read fails.
    return read_fields(json, [](std::string_view, core::CoreError error) -> Status { return core::fail(error); });
}

Result<AppSettings> parse_app_settings(std::string_view text) {
    // Text that is not valid JSON fails before any field is read.
    return app_settings_from_json(TRY(core::parse_json_strict(text)));
}

Result<SettingsRead> parse_stored_settings(std::string_view text) {
    // Invalid JSON and a non-object still fail here; only the errors of single fields are noted.
    auto json = TRY(core::parse_json_strict(text));
    SettingsRead stored;
    // Returning success lets read_fields go on to the next field.
    auto note = [&stored](std::string_view key, core::CoreError error) -> Status {
        stored.defaulted.push_back({std::string(key), std::move(error)});
        return {};
    };
    stored.settings = TRY(read_fields(json, note));
    return stored;
}

// store_settings compares this text with the stored row to skip needless writes. Changing the key
// order or value forms here therefore makes the next store rewrite the row once.
core::OrderedJson app_settings_to_json(AppSettings const& s) {
    core::OrderedJson json = core::OrderedJson::object();
    json["language"] = language_text(s.language);
    json["theme"] = theme_text(s.theme);
    json["performance_profile"] = performance_profile_text(s.performance_profile);
    json["memory_policy"] = memory_policy_text(s.memory_policy);
    json["models_dir"] = core::json_or_null(s.models_dir);
    json["data_dir"] = core::json_or_null(s.data_dir);
    json["telemetry_enabled"] = s.telemetry_enabled;
    json["allow_remote_ai"] = s.allow_remote_ai;
    json["max_concurrent_downloads"] = s.max_concurrent_downloads;
    json["selected_model_id"] = core::json_or_null(s.selected_model_id);
    json["auto_load_last_model"] = s.auto_load_last_model;
    json["unload_after_idle_minutes"] = core::json_or_null(s.unload_after_idle_minutes);
    json["context_length_override"] = core::json_or_null(s.context_length_override);
    json["threads_override"] = core::json_or_null(s.threads_override);
    json["onboarding_completed"] = s.onboarding_completed;
    json["voice_language"] = s.voice_language;
    json["speech_model_id"] = core::json_or_null(s.speech_model_id);
    json["chat_thinking"] = s.chat_thinking;
    return json;
}

// Appends to `out` without clearing it first.
void write_app_settings(AppSettings const& settings, std::string& out) {
    out += core::dump_compact(app_settings_to_json(settings));
}

} // namespace quelvarn::storage
