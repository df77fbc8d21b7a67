#include <models/model_records.h>

#include <array>
#include <utility>

namespace quelvarn::models {

namespace {

template <typename Enum, std::size_t N> using NameTable = std::array<std::pair<Enum, std::string_view>, N>;

constexpr NameTable<ModelSource, 3> kSources{{
    {ModelSource::Catalog, "catalog"},
    {ModelSource::Imported, "imported"},
    {ModelSource::Link, "link"},
}};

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

template <typename Enum, std::size_t N> std::string_view name_of(NameTable<Enum, N> const& table, Enum value) {
    for (auto const& [entry, name] : table)
        if (entry == value)
            return name;
    return {};
}

template <typename Enum, std::size_t N>
std::optional<Enum> value_of(NameTable<Enum, N> const& table, std::string_view name) {
    for (auto const& [entry, entry_name] : table)
        if (entry_name == name)
            return entry;
    return std::nullopt;
}

} // namespace

std::string_view model_source_name(ModelSource source) {
    return name_of(kSources, source);
}
std::string_view quantization_name(Quantization quantization) {
    return name_of(kQuantizations, quantization);
}
std::string_view use_case_name(UseCase use_case) {
    return name_of(kUseCases, use_case);
}
std::string_view thinking_support_name(ThinkingSupport support) {
    return name_of(kThinking, support);
}

std::optional<ModelSource> model_source_from_name(std::string_view name) {
    return value_of(kSources, name);
}
std::optional<Quantization> quantization_from_name(std::string_view name) {
    return value_of(kQuantizations, name);
}
std::optional<UseCase> use_case_from_name(std::string_view name) {
    return value_of(kUseCases, name);
}
std::optional<ThinkingSupport> thinking_support_from_name(std::string_view name) {
    return value_of(kThinking, name);
}

ThinkingSupport thinking_support_from_template(std::optional<std::string_view> chat_template) {
    if (!chat_template)
        return ThinkingSupport::No;
    auto contains = [&](std::string_view needle) { return chat_template->find(needle) != std::string_view::npos; };
    if (contains("enable_thinking"))
        return ThinkingSupport::Optional;
    if (contains("reasoning_effort") || contains("<|channel|>") || contains("<think>"))
        return ThinkingSupport::Always;
    return ThinkingSupport::No;
}

} // namespace quelvarn::models
