/*
 * Turns parsed GGUF metadata entries into a GgufFacts record and classifies the file.
 * facts_from_metadata first reads general.architecture with an unprefixed lookup. It then builds a
 * FactLookup that prefixes per-architecture keys with that name and a dot, and converts each entry
 * to the expected type. A field stays empty when its key is missing or holds the wrong type.
 * quantization_label maps the file type number to a label, and model_file_kind chooses between
 * projector, embedding and chat model using the facts and the file name.
 */
#include <array>
#include <cmath>
#include <limits>

#include <core/text.h>

#include "gguf_metadata.h"

namespace quelvarn::models {

namespace {

class FactLookup {
public:
    // An empty architecture leaves the prefix empty, which find_arch treats as having no
    // per-architecture keys at all.
    FactLookup(GgufEntries const& metadata, std::string_view architecture)
        : m_metadata(metadata)
        , m_prefix(architecture.empty() ? std::string() : std::string(architecture) + ".") {}

    GgufValue const* find(std::string_view key) const {
        auto found = m_metadata.find(std::string(key));
        return found == m_metadata.end() ? nullptr : &found->second;
    }

    // Keys under the architecture's prefix; none when there is no architecture.
    GgufValue const* find_arch(std::string_view key) const {
        if (m_prefix.empty())
            return nullptr;
        // For example, architecture "llama" and key "block_count" look up "llama.block_count".
        return find(m_prefix + std::string(key));
    }

    static std::optional<std::uint32_t> as_u32(GgufValue const* value) {
        auto const* number = value ? std::get_if<std::uint64_t>(value) : nullptr;
        // Only an unsigned integer entry counts, and a value above the 32-bit maximum is treated
        // as absent rather than truncated.
        if (!number || *number > std::numeric_limits<std::uint32_t>::max())
            return std::nullopt;
        return static_cast<std::uint32_t>(*number);
    }

    static std::optional<std::string> as_text(GgufValue const* value) {
        auto const* text = value ? std::get_if<std::string>(value) : nullptr;
        if (!text)
            return std::nullopt;
        // Surrounding white space is trimmed, and text that is empty after trimming counts as
        // absent.
        auto trimmed = core::trim_white_space(*text);
        if (trimmed.empty())
            return std::nullopt;
        return std::string(trimmed);
    }

    // A float that is not finite once narrowed (1e300 as well as infinity) counts as absent, so it can never
    // reach a record whose JSON form would then lose a required number.
    static std::optional<float> as_f32(GgufValue const* value) {
        if (!value)
            return std::nullopt;
        if (auto const* number = std::get_if<std::uint64_t>(value))
            return static_cast<float>(*number);
        if (auto const* real = std::get_if<double>(value)) {
            auto narrowed = static_cast<float>(*real);
            if (std::isfinite(narrowed))
                return narrowed;
        }
        return std::nullopt;
    }

    std::optional<std::uint32_t> u32(std::string_view key) const { return as_u32(find(key)); }
    std::optional<std::uint32_t> arch_u32(std::string_view key) const { return as_u32(find_arch(key)); }
    std::optional<std::string> text(std::string_view key) const { return as_text(find(key)); }
    std::optional<float> f32(std::string_view key) const { return as_f32(find(key)); }

private:
    GgufEntries const& m_metadata;
    std::string m_prefix;
};

std::vector<std::string> languages_of(GgufValue const* value) {
    if (!value)
        return {};
    // Either a list of strings or a single string (as a one-element list) is accepted; any other
    // type gives no languages.
    if (auto const* texts = std::get_if<std::vector<std::string>>(value))
        return *texts;
    if (auto const* text = std::get_if<std::string>(value))
        return {*text};
    return {};
}

} // namespace

GgufFacts facts_from_metadata(GgufMetadata const& metadata) {
    GgufFacts facts;
    facts.architecture =
        FactLookup::as_text(FactLookup(metadata.entries, "").find("general.architecture")).value_or("");
    FactLookup lookup(metadata.entries, facts.architecture);

    facts.languages = languages_of(lookup.find("general.languages"));
    // The sliding-window pattern is kept only when it is stored as an array of booleans.
    if (auto const* pattern = lookup.find_arch("attention.sliding_window_pattern"))
        if (auto const* flags = std::get_if<std::vector<bool>>(pattern))
            facts.sliding_window_pattern = *flags;
    facts.block_count = lookup.arch_u32("block_count");
    facts.head_count = lookup.arch_u32("attention.head_count");
    facts.head_count_kv = lookup.arch_u32("attention.head_count_kv");
    facts.embedding_length = lookup.arch_u32("embedding_length");
    facts.key_length = lookup.arch_u32("attention.key_length");
    facts.value_length = lookup.arch_u32("attention.value_length");
    facts.context_length = lookup.arch_u32("context_length");
    facts.vocab_size = lookup.arch_u32("vocab_size");
    facts.full_attention_interval = lookup.arch_u32("full_attention_interval");
    facts.nextn_predict_layers = lookup.arch_u32("nextn_predict_layers");
    facts.sliding_window = lookup.arch_u32("attention.sliding_window");
    facts.key_length_swa = lookup.arch_u32("attention.key_length_swa");
    facts.value_length_swa = lookup.arch_u32("attention.value_length_swa");
    facts.shared_kv_layers = lookup.arch_u32("attention.shared_kv_layers");
    facts.ssm_inner_size = lookup.arch_u32("ssm.inner_size");
    facts.ssm_state_size = lookup.arch_u32("ssm.state_size");
    facts.ssm_conv_kernel = lookup.arch_u32("ssm.conv_kernel");
    facts.ssm_group_count = lookup.arch_u32("ssm.group_count");
    facts.name = lookup.text("general.name");
    facts.size_label = lookup.text("general.size_label");
    facts.license = lookup.text("general.license");
    facts.organization = lookup.text("general.organization");
    facts.model_type = lookup.text("general.type");
    // The file type, sampling and split keys are general ones, so they use the unprefixed lookup,
    // unlike the per-architecture sizes above.
    facts.file_type = lookup.u32("general.file_type");
    facts.chat_template = lookup.text("tokenizer.chat_template");
    facts.sampling_temp = lookup.f32("general.sampling.temp");
    facts.sampling_top_p = lookup.f32("general.sampling.top_p");
    facts.sampling_top_k = lookup.u32("general.sampling.top_k");
    facts.split_count = lookup.u32("split.count");
    facts.pooling_type = lookup.arch_u32("pooling_type");
    facts.duplicate_key = metadata.duplicate_key;
    return facts;
}

QuantizationLabel quantization_label(std::optional<std::uint32_t> file_type) {
    using enum Quantization;
    // Indexed by the general.file_type number. The entries labelled unknown mark numbers that have
    // no label here, and only a few types get their own Quantization value while the rest are
    // Other.
    static constexpr std::array<QuantizationLabel, 39> kLabels{{
        {"F32", Other},     {"F16", F16},       {"Q4_0", Other},   {"Q4_1", Other},    {"unknown", Other},
        {"unknown", Other}, {"unknown", Other}, {"Q8_0", Q80},     {"Q5_0", Other},    {"Q5_1", Other},
        {"Q2_K", Q2K},      {"Q3_K_S", Other},  {"Q3_K_M", Q3KM},  {"Q3_K_L", Other},  {"Q4_K_S", Other},
        {"Q4_K_M", Q4KM},   {"Q5_K_S", Other},  {"Q5_K_M", Q5KM},  {"Q6_K", Q6K},      {"IQ2_XXS", Other},
        {"IQ2_XS", Other},  {"Q2_K_S", Other},  {"IQ3_XS", Other}, {"IQ3_XXS", Other}, {"IQ1_S", Other},
        {"IQ4_NL", Other},  {"IQ3_S", Other},   {"IQ3_M", Other},  {"IQ2_S", Other},   {"IQ2_M", Other},
        {"IQ4_XS", Other},  {"IQ1_M", Other},   {"BF16", Other},   {"unknown", Other}, {"unknown", Other},
        {"unknown", Other}, {"TQ1_0", Other},   {"TQ2_0", Other},  {"MXFP4", Other},
    }};
    // A missing file type or a number past the end of the table gives unknown instead of reading
    // out of range.
    if (!file_type || *file_type >= kLabels.size())
        return {"unknown", Other};
    return kLabels[*file_type];
}

ModelFileKind model_file_kind(GgufFacts const& facts, std::string_view file_name) {
    // The projector checks come first, so a clip or mmproj file is a projector even if it also
    // carries a pooling type. The file name is compared in lower case.
    if (facts.model_type == "mmproj" || facts.architecture == "clip" ||
        core::to_lower_full(file_name).find("mmproj") != std::string::npos)
        return ModelFileKind::VisionProjector;
    // Any pooling type, or an architecture name containing bert or embedding, makes the file an
    // embedding model; everything else is a chat model.
    if (facts.pooling_type || facts.architecture.find("bert") != std::string::npos ||
        facts.architecture.find("embedding") != std::string::npos)
        return ModelFileKind::EmbeddingModel;
    return ModelFileKind::ChatModel;
}

} // namespace quelvarn::models
