/*
 * Converts model records between ordered JSON and the descriptor, profile and sampling structs.
 * Writers emit every key, with null for empty optionals and name strings for enums. Readers check
 * each field's type and stop at the first bad field with an "invalid model record" error. The
 * small readers compose: read_optional, read_list and read_required each take a per-value reader
 * and derive their result type from it, so one reader such as read_text serves all three.
 */
#include <models/model_records.h>

#include <cmath>

#include <fmt/format.h>

#include "json_fields.h"

namespace quelvarn::models {

using core::Json;
using core::OrderedJson;
using core::Result;

namespace {

// ---- writing ----

OrderedJson texts_json(std::vector<std::string> const& texts) {
    // Strings keep their order, and an empty vector gives [] rather than null.
    auto array = OrderedJson::array();
    for (auto const& text : texts)
        array.push_back(text);
    return array;
}

// ---- reading ----

core::CoreError rejected(std::string_view detail) {
    // Every reading error goes through here, so each message starts with the same prefix.
    return core::CoreError::invalid_input(fmt::format("invalid model record: {}", detail));
}

Json const* member(Json const& object, std::string_view key) {
    return core::find_member(object, key);
}

// This tells a missing key from a null one, so the message names which case it was; both fail.
Result<Json const*> required(Json const& object, std::string_view key) {
    auto const* value = member(object, key);
    if (!value)
        return core::fail(rejected(fmt::format("missing field `{}`", key)));
    if (value->is_null())
        return core::fail(rejected(fmt::format("`{}` must not be null", key)));
    return value;
}

// Absent and null both read as none.
Json const* optional_member(Json const& object, std::string_view key) {
    auto const* value = member(object, key);
    return value && !value->is_null() ? value : nullptr;
}

Result<std::string> read_text(Json const& value, std::string_view key) {
    if (!value.is_string())
        return core::fail(rejected(fmt::format("`{}` must be a string", key)));
    return value.get<std::string>();
}

Result<float> read_float(Json const& value, std::string_view key) {
    if (!value.is_number())
        return core::fail(rejected(fmt::format("`{}` must be a number", key)));
    // Any JSON number is accepted, integers included, and is narrowed from double to float, so 0.1
    // comes back as the nearest float.
    return static_cast<float>(value.get<double>());
}

template <typename T> Result<T> read_unsigned(Json const& value, std::string_view key) {
    // Range and sign checks are left to core::read_integer; only its message text is kept, under
    // the record prefix.
    auto number = core::read_integer<T>(value, key);
    if (!number)
        return core::fail(rejected(number.error().text));
    return *number;
}

template <typename Read>
auto read_optional(Json const& object, std::string_view key, Read read)
    -> Result<std::optional<typename decltype(read(object, key))::value_type>> {
    using Value = typename decltype(read(object, key))::value_type;
    // An absent or null value gives an empty optional, but a present value of the wrong type still
    // fails through read.
    auto const* value = optional_member(object, key);
    if (!value)
        return std::optional<Value>{};
    return std::optional<Value>(TRY(read(*value, key)));
}

template <typename Enum>
Result<Enum> read_enum(Json const& value, std::string_view key, std::optional<Enum> (*from_name)(std::string_view)) {
    auto name = TRY(read_text(value, key));
    // An unknown name, such as "q4_0" for quantization, fails with a message giving both the key
    // and the text that was found.
    auto parsed = from_name(name);
    if (!parsed)
        return core::fail(rejected(fmt::format("unknown `{}` value \"{}\"", key, name)));
    return *parsed;
}

// Absent reads as the empty list; null is refused.
template <typename Read>
auto read_list(Json const& object, std::string_view key, Read read_element)
    -> Result<std::vector<typename decltype(read_element(object, key))::value_type>> {
    std::vector<typename decltype(read_element(object, key))::value_type> items;
    auto const* value = member(object, key);
    if (!value)
        return items;
    // A null value lands here too, since null is not an array.
    if (!value->is_array())
        return core::fail(rejected(fmt::format("`{}` must be an array", key)));
    // The first bad element fails the whole list, and no partial list is returned.
    for (auto const& element : *value)
        items.push_back(TRY(read_element(element, key)));
    return items;
}

// The key is unused here, because a nested sampling object reports the names of its own fields.
Result<Sampling> read_sampling(Json const& value, std::string_view) {
    return sampling_from_json(value);
}

Result<UseCase> read_use_case(Json const& value, std::string_view key) {
    return read_enum(value, key, use_case_from_name);
}

Result<Quantization> read_quantization(Json const& value, std::string_view key) {
    return read_enum(value, key, quantization_from_name);
}

Result<ModelSource> read_source(Json const& value, std::string_view key) {
    return read_enum(value, key, model_source_from_name);
}

template <typename Read>
auto read_required(Json const& object, std::string_view key, Read read) -> decltype(read(object, key)) {
    // A missing or null field fails here, before read runs.
    auto const* value = TRY(required(object, key));
    return read(*value, key);
}

Result<void> require_object(Json const& json) {
    if (!json.is_object())
        return core::fail(rejected("expected an object"));
    return {};
}

} // namespace

OrderedJson sampling_json(Sampling const& sampling) {
    OrderedJson json = OrderedJson::object();
    // Temperature is the one sampling value always written as a number; the others may be null.
    json["temperature"] = float_json(sampling.temperature);
    json["top_p"] = core::json_or_null(sampling.top_p, float_json);
    json["top_k"] = core::json_or_null(sampling.top_k);
    json["min_p"] = core::json_or_null(sampling.min_p, float_json);
    json["presence_penalty"] = core::json_or_null(sampling.presence_penalty, float_json);
    json["repeat_penalty"] = core::json_or_null(sampling.repeat_penalty, float_json);
    return json;
}

OrderedJson profile_json(ModelProfile const& profile) {
    OrderedJson json = OrderedJson::object();
    json["thinking"] = thinking_support_name(profile.thinking);
    // Both sampling blocks are optional, and read_optional reads them back as absent when they are
    // null.
    json["sampling"] = core::json_or_null(profile.sampling, sampling_json);
    json["sampling_thinking"] = core::json_or_null(profile.sampling_thinking, sampling_json);
    json["publisher_language_count"] = core::json_or_null(profile.publisher_language_count);
    json["verified_languages"] = texts_json(profile.verified_languages);
    json["verified_with"] = core::json_or_null(profile.verified_with);
    json["caveat"] = core::json_or_null(profile.caveat);
    return json;
}

OrderedJson descriptor_json(ModelDescriptor const& descriptor) {
    OrderedJson json = OrderedJson::object();
    json["id"] = descriptor.id;
    json["name"] = descriptor.name;
    json["publisher"] = core::json_or_null(descriptor.publisher);
    json["parameters"] = core::json_or_null(descriptor.parameters);
    // Enums are written by name from the tables in model_records.cpp, so descriptor_from_json can
    // read them back.
    json["quantization"] = quantization_name(descriptor.quantization);
    json["context_length"] = core::json_or_null(descriptor.context_length);
    json["file_size_bytes"] = core::json_or_null(descriptor.file_size_bytes);
    json["min_memory_bytes"] = core::json_or_null(descriptor.min_memory_bytes);
    json["license"] = core::json_or_null(descriptor.license);
    json["source"] = model_source_name(descriptor.source);
    json["sha256"] = core::json_or_null(descriptor.sha256);
    json["download_url"] = core::json_or_null(descriptor.download_url);
    json["languages"] = texts_json(descriptor.languages);
    // Use cases become an array of names in the descriptor's order.
    auto use_cases = OrderedJson::array();
    for (auto use_case : descriptor.use_cases)
        use_cases.push_back(use_case_name(use_case));
    json["use_cases"] = std::move(use_cases);
    json["profile"] = profile_json(descriptor.profile);
    return json;
}

OrderedJson installed_model_json(InstalledModel const& model) {
    OrderedJson json = OrderedJson::object();
    json["descriptor"] = descriptor_json(model.descriptor);
    json["path"] = model.path;
    json["installed_at"] = model.installed_at;
    json["verified"] = model.verified;
    json["damaged"] = model.damaged;
    return json;
}

Result<Sampling> sampling_from_json(Json const& json) {
    // Optional fields are read before temperature, so a wrongly typed top_p is reported even when
    // temperature is also missing.
    TRY_VOID(require_object(json));
    Sampling sampling;
    sampling.top_p = TRY(read_optional(json, "top_p", read_float));
    // top_k, like the counts below, goes through the integer reader rather than read_float.
    sampling.top_k = TRY(read_optional(json, "top_k", read_unsigned<std::uint32_t>));
    sampling.min_p = TRY(read_optional(json, "min_p", read_float));
    sampling.presence_penalty = TRY(read_optional(json, "presence_penalty", read_float));
    sampling.repeat_penalty = TRY(read_optional(json, "repeat_penalty", read_float));
    sampling.temperature = TRY(read_required(json, "temperature", read_float));
    return sampling;
}

Result<ModelProfile> profile_from_json(Json const& json) {
    TRY_VOID(require_object(json));
    ModelProfile profile;
    // An absent thinking field keeps the profile's default. A present null is not skipped; it
    // fails in read_text as not a string.
    if (auto const* thinking = member(json, "thinking"))
        profile.thinking = TRY(read_enum(*thinking, "thinking", thinking_support_from_name));
    profile.sampling = TRY(read_optional(json, "sampling", read_sampling));
    profile.sampling_thinking = TRY(read_optional(json, "sampling_thinking", read_sampling));
    profile.publisher_language_count =
        TRY(read_optional(json, "publisher_language_count", read_unsigned<std::uint32_t>));
    profile.verified_languages = TRY(read_list(json, "verified_languages", read_text));
    profile.verified_with = TRY(read_optional(json, "verified_with", read_text));
    profile.caveat = TRY(read_optional(json, "caveat", read_text));
    return profile;
}

Result<ModelDescriptor> descriptor_from_json(Json const& json) {
    TRY_VOID(require_object(json));
    ModelDescriptor descriptor;
    descriptor.publisher = TRY(read_optional(json, "publisher", read_text));
    descriptor.parameters = TRY(read_optional(json, "parameters", read_text));
    descriptor.context_length = TRY(read_optional(json, "context_length", read_unsigned<std::uint32_t>));
    descriptor.file_size_bytes = TRY(read_optional(json, "file_size_bytes", read_unsigned<std::uint64_t>));
    descriptor.min_memory_bytes = TRY(read_optional(json, "min_memory_bytes", read_unsigned<std::uint64_t>));
    descriptor.license = TRY(read_optional(json, "license", read_text));
    descriptor.sha256 = TRY(read_optional(json, "sha256", read_text));
    descriptor.download_url = TRY(read_optional(json, "download_url", read_text));
    descriptor.languages = TRY(read_list(json, "languages", read_text));
    descriptor.use_cases = TRY(read_list(json, "use_cases", read_use_case));
    // Unlike the optionals above, a null profile is refused rather than read as absent, while an
    // absent one keeps the default profile.
    if (auto const* profile = member(json, "profile")) {
        if (profile->is_null())
            return core::fail(rejected("`profile` must not be null"));
        descriptor.profile = TRY(profile_from_json(*profile));
    }
    // Required fields last, in this order, so the first missing one is the one reported.
    descriptor.id = TRY(read_required(json, "id", read_text));
    descriptor.name = TRY(read_required(json, "name", read_text));
    // Quantization and source must be names from their tables. An unknown one fails only after id
    // and name have been read.
    descriptor.quantization = TRY(read_required(json, "quantization", read_quantization));
    descriptor.source = TRY(read_required(json, "source", read_source));
    return descriptor;
}

} // namespace quelvarn::models
