#pragma once
// The records that describe a model (catalogue, import or link) and an installed model, with their JSON
// forms. Plain values; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <core/error.h>
#include <core/json.h>

namespace quelvarn::models {

enum class ModelSource { Catalog, Imported, Link };
enum class Quantization { Q2K, Q3KM, Q4KM, Q5KM, Q6K, Q80, F16, Other };
enum class UseCase { GeneralChat, Programming, Writing, Translation, Reasoning, Multilingual, LowResource };
enum class ThinkingSupport : std::uint8_t { Unknown, No, Optional, Always };

std::string_view model_source_name(ModelSource source);          // "catalog", "imported", "link"
std::string_view quantization_name(Quantization quantization);   // "q4_k_m", …, "other"
std::string_view use_case_name(UseCase use_case);                // "general_chat", …
std::string_view thinking_support_name(ThinkingSupport support); // "unknown", "no", "optional", "always"

// Exact, case-sensitive name lookups; empty for any other text.
std::optional<ModelSource> model_source_from_name(std::string_view name);
std::optional<Quantization> quantization_from_name(std::string_view name);
std::optional<UseCase> use_case_from_name(std::string_view name);
std::optional<ThinkingSupport> thinking_support_from_name(std::string_view name);

// The thinking style a chat template shows: none → no; "enable_thinking" → optional; "reasoning_effort",
// "<|channel|>" or "<think>" → always; else no.
ThinkingSupport thinking_support_from_template(std::optional<std::string_view> chat_template);

struct Sampling {
    float temperature = 1.0f;
    std::optional<float> top_p;
    std::optional<std::uint32_t> top_k;
    std::optional<float> min_p;
    std::optional<float> presence_penalty;
    std::optional<float> repeat_penalty;

    bool operator==(Sampling const&) const = default;
};

struct ModelProfile {
    ThinkingSupport thinking = ThinkingSupport::Unknown;
    std::optional<Sampling> sampling;
    std::optional<Sampling> sampling_thinking; // used while thinking is on; falls back to `sampling`
    std::optional<std::uint32_t> publisher_language_count;
    std::vector<std::string> verified_languages;
    std::optional<std::string> verified_with;
    std::optional<std::string> caveat; // a `models.caveat.*` message key

    bool operator==(ModelProfile const&) const = default;
};

struct ModelDescriptor {
    std::string id;
    std::string name;
    std::optional<std::string> publisher;
    std::optional<std::string> parameters;
    Quantization quantization = Quantization::Other;
    std::optional<std::uint32_t> context_length;
    std::optional<std::uint64_t> file_size_bytes;
    std::optional<std::uint64_t> min_memory_bytes;
    std::optional<std::string> license;
    ModelSource source = ModelSource::Imported;
    std::optional<std::string> sha256;
    std::optional<std::string> download_url;
    std::vector<std::string> languages;
    std::vector<UseCase> use_cases;
    ModelProfile profile;

    bool operator==(ModelDescriptor const&) const = default;
};

struct InstalledModel {
    ModelDescriptor descriptor;
    std::string path;               // the weights file, invalid UTF-8 replaced
    std::uint64_t installed_at = 0; // Unix seconds of the last sidecar write; 0 without a sidecar
    bool verified = false;          // never while `damaged`
    // The weights file no longer has the size its record gives: cut or changed since it was installed.
    bool damaged = false;

    bool operator==(InstalledModel const&) const = default;
};

// Writing: every field in declaration order, none as null, floats in their shortest f32 form.
core::OrderedJson sampling_json(Sampling const& sampling);
core::OrderedJson profile_json(ModelProfile const& profile);
core::OrderedJson descriptor_json(ModelDescriptor const& descriptor);
core::OrderedJson installed_model_json(InstalledModel const& model);

// Reading: unknown keys are skipped; a missing required field, a null where none is allowed, a wrong
// type or an unknown enumeration name rejects the record (InvalidInput). Repeated keys are refused
// by the strict parser that made the value.
[[nodiscard]] core::Result<Sampling> sampling_from_json(core::Json const& json);
[[nodiscard]] core::Result<ModelProfile> profile_from_json(core::Json const& json);
[[nodiscard]] core::Result<ModelDescriptor> descriptor_from_json(core::Json const& json);

} // namespace quelvarn::models
