/*
 * Holds the built-in catalogue of downloadable models as a static table of Entry rows, and turns
 * each row into a ModelDescriptor on demand. descriptor_for expands the row's compact codes into
 * language lists and sampling settings, converts its memory need from MiB to bytes and composes
 * the download address from a hub base. builtin_catalog_on builds every row against a base it is
 * given, in table order. builtin_catalog and find_catalog_entry take the base from hub_base_url().
 * Every descriptor is freshly built, so callers may change it without touching the table.
 */
#include <models/catalog.h>

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include <core/numbers.h>
#include <models/hub.h>

namespace quelvarn::models {

namespace {

using core::kMiB;

// Chooses a language list in language_list. None gives an empty list, not an unknown one.
enum class Languages { None, Mistral, Ibm };
// Chooses a sampling preset in sampling_set. None leaves the profile without sampling settings.
enum class SamplingSet { None, G, M, Q, QT, I, D };

// One row of the catalogue. `commit` and `sha256` stay empty until the pinned commit and the digest of the
// chosen file are known: the address then follows the repository's main branch and the download is recorded
// as unverified.
struct Entry {
    // The key find_catalog_entry matches exactly. With equal ids, the first row in the table would
    // win.
    std::string_view id;
    std::string_view name;
    std::string_view publisher;
    std::string_view parameters;
    Quantization quantization;
    // Copied unchanged into file_size_bytes. This is the size the store compares an installed file
    // against when it judges it damaged.
    std::uint64_t file_size_bytes;
    // Converted to bytes in descriptor_for: 3700 becomes 3700 × kMiB in min_memory_bytes, the
    // memory need that recommendations judge fit by.
    std::uint64_t min_memory_mib;
    Languages languages;
    // Copied in the order given. The order is part of the descriptor and so of its equality and
    // JSON form.
    std::vector<UseCase> use_cases;
    // nullopt when the row gives no count, and is carried over as such.
    std::optional<std::uint32_t> publisher_language_count;
    std::vector<std::string_view> verified_languages;
    // A models.caveat.* message key. An empty text means no caveat, as text_or_none maps it to
    // none.
    std::string_view caveat;
    // Copied even when empty, unlike caveat. An empty text would become an empty string, not none.
    std::string_view verified_with;
    ThinkingSupport thinking;
    SamplingSet sampling;
    // Used while thinking is on. None here leaves sampling_thinking empty, so the plain sampling
    // applies.
    SamplingSet sampling_thinking;
    // owner, repository and file are the path segments of the download address built in
    // descriptor_for.
    std::string_view owner;
    std::string_view repository;
    std::string_view file;
    // An empty commit makes the address resolve on "main" instead of a pinned revision.
    std::string_view commit;
    // An empty digest leaves descriptor.sha256 as none.
    std::string_view sha256;
};

// Shared verified_with texts, so rows checked together carry the same string instead of repeating
// it.
constexpr std::string_view kChecked10 = "2026-11-10, llama.cpp b11789";
constexpr std::string_view kChecked11 = "2026-11-11, llama.cpp b11789";

using enum UseCase;
using enum ThinkingSupport;

// Returns the catalogue rows in their fixed order, which is the order of every catalogue built
// from them.
std::vector<Entry> const& entries() {
    // A function-local static: built once on the first call, with initialization that C++ makes
    // safe across threads. It lives until the program ends, so the returned reference never
    // dangles.
    static std::vector<Entry> const table = {
        {
            .id = "gemma-4-e2b-it-q4_k_m",
            .name = "Gemma 4 E2B",
            .publisher = "Google (GGUF by bartowski)",
            .parameters = "5.1B (2.3B effective)",
            .quantization = Quantization::Q4KM,
            .file_size_bytes = 3462680032,
            .min_memory_mib = 3700,
            .languages = Languages::None,
            .use_cases = {GeneralChat, Multilingual, LowResource},
            .publisher_language_count = 35,
            .verified_languages = {"en", "de", "ru", "uk"},
            .caveat = "",
            .verified_with = kChecked10,
            .thinking = Optional,
            .sampling = SamplingSet::G,
            .sampling_thinking = SamplingSet::None,
            .owner = "bartowski",
            .repository = "google_gemma-4-E2B-it-GGUF",
            .file = "google_gemma-4-E2B-it-Q4_K_M.gguf",
            .commit = "",
            .sha256 = "",
        },
        {
            .id = "ministral-3-3b-instruct-2512-q4_k_m",
            .name = "Ministral 3 3B Instruct",
            .publisher = "Mistral AI",
            .parameters = "3.4B",
            .quantization = Quantization::Q4KM,
            .file_size_bytes = 2147023008,
            .min_memory_mib = 3200,
            .languages = Languages::Mistral,
            .use_cases = {GeneralChat, Multilingual},
            .publisher_language_count = std::nullopt,
            .verified_languages = {"en", "de"},
            .caveat = "models.caveat.weak_ru_uk",
            .verified_with = kChecked10,
            .thinking = No,
            .sampling = SamplingSet::M,
            .sampling_thinking = SamplingSet::None,
            .owner = "mistralai",
            .repository = "Ministral-3-3B-Instruct-2512-GGUF",
            .file = "Ministral-3-3B-Instruct-2512-Q4_K_M.gguf",
            .commit = "",
            .sha256 = "",
        },
        {
            .id = "qwen3.5-4b-q4_k_m",
            .name = "Qwen3.5 4B",
            .publisher = "Alibaba Qwen (GGUF by bartowski)",
            .parameters = "4B",
            .quantization = Quantization::Q4KM,
            .file_size_bytes = 3013027808,
            .min_memory_mib = 3500,
            .languages = Languages::None,
            .use_cases = {GeneralChat, Multilingual, Reasoning, Translation},
            .publisher_language_count = 201,
            .verified_languages = {"en", "de", "ru", "uk"},
            .caveat = "",
            .verified_with = kChecked10,
            .thinking = Optional,
            .sampling = SamplingSet::Q,
            .sampling_thinking = SamplingSet::QT,
            .owner = "bartowski",
            .repository = "Qwen_Qwen3.5-4B-GGUF",
            .file = "Qwen_Qwen3.5-4B-Q4_K_M.gguf",
            .commit = "",
            .sha256 = "",
        },
        {
            .id = "gemma-4-e4b-it-q4_k_m",
            .name = "Gemma 4 E4B",
            .publisher = "Google (GGUF by bartowski)",
            .parameters = "8B (4.5B effective)",
            .quantization = Quantization::Q4KM,
            .file_size_bytes = 5405170144,
            .min_memory_mib = 5650,
            .languages = Languages::None,
            .use_cases = {GeneralChat, Multilingual, Writing, Translation},
            .publisher_language_count = 35,
            .verified_languages = {"en", "de", "ru"},
            .caveat = "models.caveat.weak_uk",
            .verified_with = kChecked10,
            .thinking = Optional,
            .sampling = SamplingSet::G,
            .sampling_thinking = SamplingSet::None,
            .owner = "bartowski",
            .repository = "google_gemma-4-E4B-it-GGUF",
            .file = "google_gemma-4-E4B-it-Q4_K_M.gguf",
            .commit = "",
            .sha256 = "",
        },
        {
            .id = "ministral-3-8b-instruct-2512-q4_k_m",
            .name = "Ministral 3 8B Instruct",
            .publisher = "Mistral AI",
            .parameters = "8.9B",
            .quantization = Quantization::Q4KM,
            .file_size_bytes = 5198911904,
            .min_memory_mib = 6400,
            .languages = Languages::Mistral,
            .use_cases = {GeneralChat, Multilingual, Writing},
            .publisher_language_count = std::nullopt,
            .verified_languages = {"en", "de", "uk"},
            .caveat = "models.caveat.weak_ru",
            .verified_with = kChecked10,
            .thinking = No,
            .sampling = SamplingSet::M,
            .sampling_thinking = SamplingSet::None,
            .owner = "mistralai",
            .repository = "Ministral-3-8B-Instruct-2512-GGUF",
            .file = "Ministral-3-8B-Instruct-2512-Q4_K_M.gguf",
            .commit = "",
            .sha256 = "",
        },
        {
            .id = "granite-4.2-8b-q4_k_m",
            .name = "Granite 4.2 8B",
            .publisher = "IBM",
            .parameters = "8B",
            .quantization = Quantization::Q4KM,
            .file_size_bytes = 5347917952,
            .min_memory_mib = 6750,
            .languages = Languages::Ibm,
            .use_cases = {GeneralChat, Reasoning, Programming, Multilingual},
            .publisher_language_count = std::nullopt,
            .verified_languages = {"en", "de"},
            .caveat = "models.caveat.weak_ru_uk",
            .verified_with = kChecked10,
            .thinking = Optional,
            .sampling = SamplingSet::I,
            .sampling_thinking = SamplingSet::None,
            .owner = "ibm-granite",
            .repository = "granite-4.2-8b-GGUF",
            .file = "granite-4.2-8b-Q4_K_M.gguf",
            .commit = "",
            .sha256 = "",
        },
        {
            .id = "qwen3.5-9b-q4_k_m",
            .name = "Qwen3.5 9B",
            .publisher = "Alibaba Qwen (GGUF by bartowski)",
            .parameters = "9B",
            .quantization = Quantization::Q4KM,
            .file_size_bytes = 6169341984,
            .min_memory_mib = 6550,
            .languages = Languages::None,
            .use_cases = {GeneralChat, Multilingual, Reasoning, Programming, Translation},
            .publisher_language_count = 201,
            .verified_languages = {"en", "de", "ru", "uk"},
            .caveat = "",
            .verified_with = kChecked10,
            .thinking = Optional,
            .sampling = SamplingSet::Q,
            .sampling_thinking = SamplingSet::QT,
            .owner = "bartowski",
            .repository = "Qwen_Qwen3.5-9B-GGUF",
            .file = "Qwen_Qwen3.5-9B-Q4_K_M.gguf",
            .commit = "",
            .sha256 = "",
        },
        {
            .id = "gemma-4-12b-it-q4_k_m",
            .name = "Gemma 4 12B",
            .publisher = "Google (GGUF by ggml-org)",
            .parameters = "12B",
            .quantization = Quantization::Q4KM,
            .file_size_bytes = 7662533088,
            .min_memory_mib = 8250,
            .languages = Languages::None,
            .use_cases = {GeneralChat, Multilingual, Writing, Translation, Reasoning},
            .publisher_language_count = 35,
            .verified_languages = {"en", "de", "ru", "uk"},
            .caveat = "",
            .verified_with = kChecked10,
            .thinking = Optional,
            .sampling = SamplingSet::G,
            .sampling_thinking = SamplingSet::None,
            .owner = "ggml-org",
            .repository = "gemma-4-12B-it-GGUF",
            .file = "gemma-4-12B-it-Q4_K_M.gguf",
            .commit = "",
            .sha256 = "",
        },
        {
            .id = "ministral-3-14b-instruct-2512-q4_k_m",
            .name = "Ministral 3 14B Instruct",
            .publisher = "Mistral AI",
            .parameters = "14B",
            .quantization = Quantization::Q4KM,
            .file_size_bytes = 8239593024,
            .min_memory_mib = 9500,
            .languages = Languages::Mistral,
            .use_cases = {GeneralChat, Multilingual, Writing},
            .publisher_language_count = std::nullopt,
            .verified_languages = {"en", "de", "ru", "uk"},
            .caveat = "",
            .verified_with = kChecked10,
            .thinking = No,
            .sampling = SamplingSet::M,
            .sampling_thinking = SamplingSet::None,
            .owner = "mistralai",
            .repository = "Ministral-3-14B-Instruct-2512-GGUF",
            .file = "Ministral-3-14B-Instruct-2512-Q4_K_M.gguf",
            .commit = "",
            .sha256 = "",
        },
        {
            .id = "gpt-oss-20b-mxfp4",
            .name = "gpt-oss 20B",
            .publisher = "OpenAI (GGUF by bartowski)",
            .parameters = "21B (3.6B active)",
            .quantization = Quantization::Other,
            .file_size_bytes = 12109565760,
            .min_memory_mib = 12100,
            .languages = Languages::None,
            .use_cases = {Reasoning, GeneralChat, Programming},
            .publisher_language_count = std::nullopt,
            .verified_languages = {"en", "de", "ru"},
            .caveat = "models.caveat.weak_uk",
            .verified_with = kChecked10,
            .thinking = Always,
            .sampling = SamplingSet::None,
            .sampling_thinking = SamplingSet::None,
            .owner = "bartowski",
            .repository = "openai_gpt-oss-20b-GGUF",
            .file = "openai_gpt-oss-20b-MXFP4.gguf",
            .commit = "",
            .sha256 = "",
        },
        {
            .id = "devstral-small-2-24b-instruct-2512-q4_k_m",
            .name = "Devstral Small 2 24B",
            .publisher = "Mistral AI (GGUF by bartowski)",
            .parameters = "24B",
            .quantization = Quantization::Q4KM,
            .file_size_bytes = 14334438272,
            .min_memory_mib = 15400,
            .languages = Languages::None,
            .use_cases = {Programming},
            .publisher_language_count = std::nullopt,
            .verified_languages = {"en", "de", "ru", "uk"},
            .caveat = "",
            .verified_with = kChecked10,
            .thinking = No,
            .sampling = SamplingSet::D,
            .sampling_thinking = SamplingSet::None,
            .owner = "bartowski",
            .repository = "mistralai_Devstral-Small-2-24B-Instruct-2512-GGUF",
            .file = "mistralai_Devstral-Small-2-24B-Instruct-2512-Q4_K_M.gguf",
            .commit = "",
            .sha256 = "",
        },
        {
            .id = "gemma-4-26b-a4b-it-q4_k_m",
            .name = "Gemma 4 26B A4B",
            .publisher = "Google (GGUF by bartowski)",
            .parameters = "26B (4B active)",
            .quantization = Quantization::Q4KM,
            .file_size_bytes = 17035039872,
            .min_memory_mib = 17350,
            .languages = Languages::None,
            .use_cases = {GeneralChat, Multilingual, Writing, Reasoning},
            .publisher_language_count = 35,
            .verified_languages = {"en", "de", "ru", "uk"},
            .caveat = "",
            .verified_with = kChecked11,
            .thinking = Optional,
            .sampling = SamplingSet::G,
            .sampling_thinking = SamplingSet::None,
            .owner = "bartowski",
            .repository = "google_gemma-4-26B-A4B-it-GGUF",
            .file = "google_gemma-4-26B-A4B-it-Q4_K_M.gguf",
            .commit = "",
            .sha256 = "",
        },
        {
            .id = "qwen3.6-35b-a3b-q4_k_m",
            .name = "Qwen3.6 35B A3B",
            .publisher = "Alibaba Qwen (GGUF by bartowski)",
            .parameters = "35B (3B active)",
            .quantization = Quantization::Q4KM,
            .file_size_bytes = 22285080192,
            .min_memory_mib = 21900,
            .languages = Languages::None,
            .use_cases = {GeneralChat, Programming, Reasoning, Multilingual},
            .publisher_language_count = std::nullopt,
            .verified_languages = {"en", "de", "ru", "uk"},
            .caveat = "",
            .verified_with = kChecked11,
            .thinking = Optional,
            .sampling = SamplingSet::Q,
            .sampling_thinking = SamplingSet::QT,
            .owner = "bartowski",
            .repository = "Qwen_Qwen3.6-35B-A3B-GGUF",
            .file = "Qwen_Qwen3.6-35B-A3B-Q4_K_M.gguf",
            .commit = "",
            .sha256 = "",
        },
    };
    // Returned by reference, so callers iterate the rows without copying the table.
    return table;
}

// Builds a new vector on each call, so descriptors never share a list.
std::vector<std::string> language_list(Languages languages) {
    switch (languages) {
    case Languages::Mistral:
        return {"en", "fr", "es", "de", "it", "pt", "nl", "zh", "ja", "ko", "ar"};
    case Languages::Ibm:
        return {"en", "de", "es", "fr", "ja", "pt", "ar", "cs", "it", "ko", "nl", "zh"};
    case Languages::None:
        break;
    }
    // Reached for None: a row without a named list gets no languages.
    return {};
}

// Sampling's fields go temperature, top_p, top_k, min_p, presence_penalty, repeat_penalty. So Q
// gives 0.7, 0.8, 20, 0, 1.5, 1.0. QT differs only in temperature 1.0 and top_p 0.95. M and D set
// a temperature alone, at 0.1 and 0.15.
std::optional<Sampling> sampling_set(SamplingSet set) {
    switch (set) {
    case SamplingSet::G:
        return Sampling{1.0f, 0.95f, 64, std::nullopt, std::nullopt, 1.0f};
    case SamplingSet::M:
        return Sampling{0.1f, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    case SamplingSet::Q:
        return Sampling{0.7f, 0.8f, 20, 0.0f, 1.5f, 1.0f};
    case SamplingSet::QT:
        return Sampling{1.0f, 0.95f, 20, 0.0f, 1.5f, 1.0f};
    case SamplingSet::I:
        return Sampling{1.0f, 0.95f, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    case SamplingSet::D:
        return Sampling{0.15f, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    case SamplingSet::None:
        break;
    }
    // None yields no sampling at all, rather than a Sampling with the default temperature of 1.0.
    return std::nullopt;
}

// Maps an empty text to none, so an unset caveat or digest is absent from the descriptor instead
// of an empty string.
std::optional<std::string> text_or_none(std::string_view text) {
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

// Builds a full descriptor from one row. With hub base "H", owner "o", repository "r", file
// "f.gguf" and no commit, the address is "H/o/r/resolve/main/f.gguf". Fields the row does not
// carry, namely the context length and the licence, are the same for every entry.
ModelDescriptor descriptor_for(Entry const& entry, std::string_view hub_base) {
    ModelDescriptor descriptor;
    descriptor.id = entry.id;
    descriptor.name = entry.name;
    descriptor.publisher = std::string(entry.publisher);
    descriptor.parameters = std::string(entry.parameters);
    descriptor.quantization = entry.quantization;
    // Every catalogue entry reports a context length of 32768, whatever its model.
    descriptor.context_length = 32768;
    descriptor.file_size_bytes = entry.file_size_bytes;
    descriptor.min_memory_bytes = entry.min_memory_mib * kMiB;
    // The same licence string is recorded for every entry.
    descriptor.license = "Apache-2.0";
    descriptor.source = ModelSource::Catalog;
    // With no digest, the download is recorded as unverified.
    descriptor.sha256 = text_or_none(entry.sha256);
    // The row's commit, when present, pins the revision. Otherwise the address follows the branch
    // named main.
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
    // Each string_view is copied into an owned string, so the descriptor does not point into the
    // static table.
    profile.verified_languages.assign(entry.verified_languages.begin(), entry.verified_languages.end());
    profile.verified_with = std::string(entry.verified_with);
    profile.caveat = text_or_none(entry.caveat);
    return descriptor;
}

} // namespace

// Builds every row against the given base. The reserve sizes the vector once, and the result keeps
// table order.
std::vector<ModelDescriptor> builtin_catalog_on(std::string_view hub_base) {
    std::vector<ModelDescriptor> catalog;
    catalog.reserve(entries().size());
    for (auto const& entry : entries())
        catalog.push_back(descriptor_for(entry, hub_base));
    return catalog;
}

// The catalogue on the base that hub_base_url() returns.
std::vector<ModelDescriptor> builtin_catalog() {
    return builtin_catalog_on(hub_base_url());
}

// A linear, case-sensitive search that builds a descriptor only for the first row whose id
// matches. An unknown id gives none.
std::optional<ModelDescriptor> find_catalog_entry(std::string_view id) {
    for (auto const& entry : entries())
        if (entry.id == id)
            return descriptor_for(entry, hub_base_url());
    return std::nullopt;
}

} // namespace quelvarn::models
