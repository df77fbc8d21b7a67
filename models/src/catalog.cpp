#include <models/catalog.h>

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include <models/hub.h>

namespace quelvarn::models {

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

enum class Languages { None, Mistral, Ibm };
enum class SamplingSet { None, G, M, Q, QT, I, D };

// One row of the catalogue. `commit` and `sha256` stay empty until the pinned commit and the digest of the
// chosen file are known: the address then follows the repository's main branch and the download is recorded
// as unverified.
struct Entry {
    std::string_view id;
    std::string_view name;
    std::string_view publisher;
    std::string_view parameters;
    Quantization quantization;
    std::uint64_t file_size_bytes;
    std::uint64_t min_memory_mib;
    Languages languages;
    std::vector<UseCase> use_cases;
    std::optional<std::uint32_t> publisher_language_count;
    std::vector<std::string_view> verified_languages;
    std::string_view caveat;
    std::string_view verified_with;
    ThinkingSupport thinking;
    SamplingSet sampling;
    SamplingSet sampling_thinking;
    std::string_view owner;
    std::string_view repository;
    std::string_view file;
    std::string_view commit;
    std::string_view sha256;
};

constexpr std::string_view kChecked10 = "2026-11-10, llama.cpp b11789";
constexpr std::string_view kChecked11 = "2026-11-11, llama.cpp b11789";

using enum UseCase;
using enum ThinkingSupport;

std::vector<Entry> const& entries() {
    static std::vector<Entry> const table = {
    {"gemma-4-e2b-it-q4_k_m", "Gemma 4 E2B", "Google (GGUF by bartowski)", "5.1B (2.3B effective)",
     Quantization::Q4KM, 3462680032, 3700, Languages::None, {GeneralChat, Multilingual, LowResource}, 35,
     {"en", "de", "ru", "uk"}, "", kChecked10, Optional, SamplingSet::G, SamplingSet::None, "bartowski",
     "google_gemma-4-E2B-it-GGUF", "google_gemma-4-E2B-it-Q4_K_M.gguf", "", ""},
    {"ministral-3-3b-instruct-2512-q4_k_m", "Ministral 3 3B Instruct", "Mistral AI", "3.4B", Quantization::Q4KM,
     2147023008, 3200, Languages::Mistral, {GeneralChat, Multilingual}, std::nullopt, {"en", "de"},
     "models.caveat.weak_ru_uk", kChecked10, No, SamplingSet::M, SamplingSet::None, "mistralai",
     "Ministral-3-3B-Instruct-2512-GGUF", "Ministral-3-3B-Instruct-2512-Q4_K_M.gguf", "", ""},
    {"qwen3.5-4b-q4_k_m", "Qwen3.5 4B", "Alibaba Qwen (GGUF by bartowski)", "4B", Quantization::Q4KM, 3013027808,
     3500, Languages::None, {GeneralChat, Multilingual, Reasoning, Translation}, 201, {"en", "de", "ru", "uk"}, "",
     kChecked10, Optional, SamplingSet::Q, SamplingSet::QT, "bartowski", "Qwen_Qwen3.5-4B-GGUF",
     "Qwen_Qwen3.5-4B-Q4_K_M.gguf", "", ""},
    {"gemma-4-e4b-it-q4_k_m", "Gemma 4 E4B", "Google (GGUF by bartowski)", "8B (4.5B effective)",
     Quantization::Q4KM, 5405170144, 5650, Languages::None, {GeneralChat, Multilingual, Writing, Translation}, 35,
     {"en", "de", "ru"}, "models.caveat.weak_uk", kChecked10, Optional, SamplingSet::G, SamplingSet::None,
     "bartowski", "google_gemma-4-E4B-it-GGUF", "google_gemma-4-E4B-it-Q4_K_M.gguf", "", ""},
    {"ministral-3-8b-instruct-2512-q4_k_m", "Ministral 3 8B Instruct", "Mistral AI", "8.9B", Quantization::Q4KM,
     5198911904, 6400, Languages::Mistral, {GeneralChat, Multilingual, Writing}, std::nullopt, {"en", "de", "uk"},
     "models.caveat.weak_ru", kChecked10, No, SamplingSet::M, SamplingSet::None, "mistralai",
     "Ministral-3-8B-Instruct-2512-GGUF", "Ministral-3-8B-Instruct-2512-Q4_K_M.gguf", "", ""},
    {"granite-4.2-8b-q4_k_m", "Granite 4.2 8B", "IBM", "8B", Quantization::Q4KM, 5347917952, 6750, Languages::Ibm,
     {GeneralChat, Reasoning, Programming, Multilingual}, std::nullopt, {"en", "de"}, "models.caveat.weak_ru_uk",
     kChecked10, Optional, SamplingSet::I, SamplingSet::None, "ibm-granite", "granite-4.2-8b-GGUF",
     "granite-4.2-8b-Q4_K_M.gguf", "", ""},
    {"qwen3.5-9b-q4_k_m", "Qwen3.5 9B", "Alibaba Qwen (GGUF by bartowski)", "9B", Quantization::Q4KM, 6169341984,
     6550, Languages::None, {GeneralChat, Multilingual, Reasoning, Programming, Translation}, 201,
     {"en", "de", "ru", "uk"}, "", kChecked10, Optional, SamplingSet::Q, SamplingSet::QT, "bartowski",
     "Qwen_Qwen3.5-9B-GGUF", "Qwen_Qwen3.5-9B-Q4_K_M.gguf", "", ""},
    {"gemma-4-12b-it-q4_k_m", "Gemma 4 12B", "Google (GGUF by ggml-org)", "12B", Quantization::Q4KM, 7662533088,
     8250, Languages::None, {GeneralChat, Multilingual, Writing, Translation, Reasoning}, 35,
     {"en", "de", "ru", "uk"}, "", kChecked10, Optional, SamplingSet::G, SamplingSet::None, "ggml-org",
     "gemma-4-12B-it-GGUF", "gemma-4-12B-it-Q4_K_M.gguf", "", ""},
    {"ministral-3-14b-instruct-2512-q4_k_m", "Ministral 3 14B Instruct", "Mistral AI", "14B", Quantization::Q4KM,
     8239593024, 9500, Languages::Mistral, {GeneralChat, Multilingual, Writing}, std::nullopt,
     {"en", "de", "ru", "uk"}, "", kChecked10, No, SamplingSet::M, SamplingSet::None, "mistralai",
     "Ministral-3-14B-Instruct-2512-GGUF", "Ministral-3-14B-Instruct-2512-Q4_K_M.gguf", "", ""},
    {"gpt-oss-20b-mxfp4", "gpt-oss 20B", "OpenAI (GGUF by bartowski)", "21B (3.6B active)", Quantization::Other,
     12109565760, 12100, Languages::None, {Reasoning, GeneralChat, Programming}, std::nullopt, {"en", "de", "ru"},
     "models.caveat.weak_uk", kChecked10, Always, SamplingSet::None, SamplingSet::None, "bartowski",
     "openai_gpt-oss-20b-GGUF", "openai_gpt-oss-20b-MXFP4.gguf", "", ""},
    {"devstral-small-2-24b-instruct-2512-q4_k_m", "Devstral Small 2 24B", "Mistral AI (GGUF by bartowski)", "24B",
     Quantization::Q4KM, 14334438272, 15400, Languages::None, {Programming}, std::nullopt, {"en", "de", "ru", "uk"},
     "", kChecked10, No, SamplingSet::D, SamplingSet::None, "bartowski",
     "mistralai_Devstral-Small-2-24B-Instruct-2512-GGUF", "mistralai_Devstral-Small-2-24B-Instruct-2512-Q4_K_M.gguf",
     "", ""},
    {"gemma-4-26b-a4b-it-q4_k_m", "Gemma 4 26B A4B", "Google (GGUF by bartowski)", "26B (4B active)",
     Quantization::Q4KM, 17035039872, 17350, Languages::None, {GeneralChat, Multilingual, Writing, Reasoning}, 35,
     {"en", "de", "ru", "uk"}, "", kChecked11, Optional, SamplingSet::G, SamplingSet::None, "bartowski",
     "google_gemma-4-26B-A4B-it-GGUF", "google_gemma-4-26B-A4B-it-Q4_K_M.gguf", "", ""},
    {"qwen3.6-35b-a3b-q4_k_m", "Qwen3.6 35B A3B", "Alibaba Qwen (GGUF by bartowski)", "35B (3B active)",
     Quantization::Q4KM, 22285080192, 21900, Languages::None, {GeneralChat, Programming, Reasoning, Multilingual},
     std::nullopt, {"en", "de", "ru", "uk"}, "", kChecked11, Optional, SamplingSet::Q, SamplingSet::QT, "bartowski",
     "Qwen_Qwen3.6-35B-A3B-GGUF", "Qwen_Qwen3.6-35B-A3B-Q4_K_M.gguf", "", ""},
    };
    return table;
}

std::vector<std::string> language_list(Languages languages) {
    switch (languages) {
    case Languages::Mistral: return {"en", "fr", "es", "de", "it", "pt", "nl", "zh", "ja", "ko", "ar"};
    case Languages::Ibm: return {"en", "de", "es", "fr", "ja", "pt", "ar", "cs", "it", "ko", "nl", "zh"};
    case Languages::None: break;
    }
    return {};
}

std::optional<Sampling> sampling_set(SamplingSet set) {
    switch (set) {
    case SamplingSet::G: return Sampling{1.0f, 0.95f, 64, std::nullopt, std::nullopt, 1.0f};
    case SamplingSet::M: return Sampling{0.1f, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    case SamplingSet::Q: return Sampling{0.7f, 0.8f, 20, 0.0f, 1.5f, 1.0f};
    case SamplingSet::QT: return Sampling{1.0f, 0.95f, 20, 0.0f, 1.5f, 1.0f};
    case SamplingSet::I: return Sampling{1.0f, 0.95f, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    case SamplingSet::D: return Sampling{0.15f, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    case SamplingSet::None: break;
    }
    return std::nullopt;
}

std::optional<std::string> text_or_none(std::string_view text) {
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

ModelDescriptor descriptor_for(Entry const& entry, std::string_view hub_base) {
    ModelDescriptor descriptor;
    descriptor.id = entry.id;
    descriptor.name = entry.name;
    descriptor.publisher = std::string(entry.publisher);
    descriptor.parameters = std::string(entry.parameters);
    descriptor.quantization = entry.quantization;
    descriptor.context_length = 32768;
    descriptor.file_size_bytes = entry.file_size_bytes;
    descriptor.min_memory_bytes = entry.min_memory_mib * kMiB;
    descriptor.license = "Apache-2.0";
    descriptor.source = ModelSource::Catalog;
    descriptor.sha256 = text_or_none(entry.sha256);
    auto revision = entry.commit.empty() ? std::string_view("main") : entry.commit;
    descriptor.download_url =
        fmt::format("{}/{}/{}/resolve/{}/{}", hub_base, entry.owner, entry.repository, revision, entry.file);
    descriptor.languages = language_list(entry.languages);
    descriptor.use_cases.assign(entry.use_cases.begin(), entry.use_cases.end());
    auto& profile = descriptor.profile;
    profile.thinking = entry.thinking;
    profile.sampling = sampling_set(entry.sampling);
    profile.sampling_thinking = sampling_set(entry.sampling_thinking);
    profile.publisher_language_count = entry.publisher_language_count;
    profile.verified_languages.assign(entry.verified_languages.begin(), entry.verified_languages.end());
    profile.verified_with = std::string(entry.verified_with);
    profile.caveat = text_or_none(entry.caveat);
    return descriptor;
}

} // namespace

std::vector<ModelDescriptor> builtin_catalog_on(std::string_view hub_base) {
    std::vector<ModelDescriptor> catalog;
    catalog.reserve(entries().size());
    for (auto const& entry : entries())
        catalog.push_back(descriptor_for(entry, hub_base));
    return catalog;
}

std::vector<ModelDescriptor> builtin_catalog() { return builtin_catalog_on(hub_base_url()); }

std::optional<ModelDescriptor> find_catalog_entry(std::string_view id) {
    for (auto const& entry : entries())
        if (entry.id == id)
            return descriptor_for(entry, hub_base_url());
    return std::nullopt;
}

} // namespace quelvarn::models
