/*
 * Maps the model enums to and from their stored names through one table per enum, so the name
 * written for a value is the same one read back. Both directions go through core::enum_name and
 * core::enum_named over that shared table. It also derives a model's thinking support from the
 * text of its chat template.
 */
#include <models/model_records.h>

#include <array>
#include <utility>

#include <core/enum_names.h>

namespace quelvarn::models {

namespace {

// Each row pairs an enum value with its stored name, and the same table serves both lookups.
template <typename Enum, std::size_t N> using NameTable = std::array<std::pair<Enum, std::string_view>, N>;

constexpr NameTable<ModelSource, 3> kSources{{
    {ModelSource::Catalog, "catalog"},
    {ModelSource::Imported, "imported"},
    {ModelSource::Link, "link"},
}};

// Names such as "q4_k_m" are the strings that records hold. A record naming a quantization that is
// missing from this table cannot be read back.
constexpr NameTable<Quantization, 8> kQuantizations{{
    {Quantization::Q2K, "q2_k"},
    {Quantization::Q3KM, "q3_k_m"},
    {Quantization::Q4KM, "q4_k_m"},
    {Quantization::Q5KM, "q5_k_m"},
    {Quantization::Q6K, "q6_k"},
    {Quantization::Q80, "q8_0"},
    {Quantization::F16, "f16"},
    {Quantization::Other, "other"},
}};

constexpr NameTable<UseCase, 7> kUseCases{{
    {UseCase::GeneralChat, "general_chat"},
    {UseCase::Programming, "programming"},
    {UseCase::Writing, "writing"},
    {UseCase::Translation, "translation"},
    {UseCase::Reasoning, "reasoning"},
    {UseCase::Multilingual, "multilingual"},
    {UseCase::LowResource, "low_resource"},
}};

constexpr NameTable<ThinkingSupport, 4> kThinking{{
    {ThinkingSupport::Unknown, "unknown"},
    {ThinkingSupport::No, "no"},
    {ThinkingSupport::Optional, "optional"},
    {ThinkingSupport::Always, "always"},
}};

} // namespace

std::string_view model_source_name(ModelSource source) {
    return core::enum_name(kSources, source);
}
std::string_view quantization_name(Quantization quantization) {
    return core::enum_name(kQuantizations, quantization);
}
std::string_view use_case_name(UseCase use_case) {
    return core::enum_name(kUseCases, use_case);
}
std::string_view thinking_support_name(ThinkingSupport support) {
    return core::enum_name(kThinking, support);
}

// The optional result lets a caller refuse an unknown name, as read_enum does.
std::optional<ModelSource> model_source_from_name(std::string_view name) {
    return core::enum_named(kSources, name);
}
std::optional<Quantization> quantization_from_name(std::string_view name) {
    return core::enum_named(kQuantizations, name);
}
std::optional<UseCase> use_case_from_name(std::string_view name) {
    return core::enum_named(kUseCases, name);
}
std::optional<ThinkingSupport> thinking_support_from_name(std::string_view name) {
    return core::enum_named(kThinking, name);
}

// A missing template means no thinking. The checks run in order, so a template holding both
// "enable_thinking" and "<think>" is Optional, not Always. Only a template with none of the four
// markers is No.
ThinkingSupport thinking_support_from_template(std::optional<std::string_view> chat_template) {
    if (!chat_template)
        return ThinkingSupport::No;
    // This is a plain, case-sensitive substring search anywhere in the template.
    auto contains = [&](std::string_view needle) { return chat_template->find(needle) != std::string_view::npos; };
    if (contains("enable_thinking"))
        return ThinkingSupport::Optional;
    if (contains("reasoning_effort") || contains("<|channel|>") || contains("<think>"))
        return ThinkingSupport::Always;
    return ThinkingSupport::No;
}

} // namespace quelvarn::models
