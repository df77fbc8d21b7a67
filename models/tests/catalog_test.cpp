/*
 * Checks the built-in model catalogue: its ids and their order, the values every entry shares,
 * selected fields of single entries, exact lookup by id, and that each call returns an independent
 * list. It also checks how the hub base address is taken from a setting. Every entry's download
 * address is built on the hub base, so builtin_catalog_on lets a test fix that base and compare
 * whole addresses. The later tests pick entries by position, so the order checked first is part of
 * what they rely on.
 */
#include <models/catalog.h>

#include <regex>

#include <gtest/gtest.h>

#include <models/hub.h>

using namespace quelvarn;
using namespace quelvarn::models;

TEST(Catalog, HoldsThirteenEntriesInOrder) {
    auto catalog = builtin_catalog();
    std::vector<std::string> ids;
    for (auto const& entry : catalog)
        ids.push_back(entry.id);
    // Order matters: the tests below index entries by their position in this list.
    EXPECT_EQ(ids, (std::vector<std::string>{
                       "gemma-4-e2b-it-q4_k_m", "ministral-3-3b-instruct-2512-q4_k_m", "qwen3.5-4b-q4_k_m",
                       "gemma-4-e4b-it-q4_k_m", "ministral-3-8b-instruct-2512-q4_k_m", "granite-4.2-8b-q4_k_m",
                       "qwen3.5-9b-q4_k_m", "gemma-4-12b-it-q4_k_m", "ministral-3-14b-instruct-2512-q4_k_m",
                       "gpt-oss-20b-mxfp4", "devstral-small-2-24b-instruct-2512-q4_k_m", "gemma-4-26b-a4b-it-q4_k_m",
                       "qwen3.6-35b-a3b-q4_k_m"}));
    for (auto const& entry : catalog) {
        SCOPED_TRACE(entry.id);
        EXPECT_EQ(entry.source, ModelSource::Catalog);
        EXPECT_EQ(entry.context_length, 32768u);
        EXPECT_EQ(entry.license, "Apache-2.0");
        EXPECT_FALSE(entry.sha256.has_value()); // no digest is known for the chosen files yet
        ASSERT_TRUE(entry.download_url.has_value());
        // Every address must sit under the default hub base and name a .gguf file.
        EXPECT_TRUE(entry.download_url->starts_with(hub_base_url() + "/"));
        EXPECT_TRUE(entry.download_url->ends_with(".gguf"));
        EXPECT_TRUE(entry.profile.verified_with.has_value());
    }
}

TEST(Catalog, EntriesCarryTheirTableValues) {
    // A fixed base makes the full download address of each entry predictable.
    auto catalog = builtin_catalog_on("https://hub.test");
    auto const& gemma = catalog[0];
    EXPECT_EQ(gemma.name, "Gemma 4 E2B");
    EXPECT_EQ(gemma.publisher, "Google (GGUF by bartowski)");
    EXPECT_EQ(gemma.file_size_bytes, 3462680032u);
    // For this entry the memory minimum is above the file size.
    EXPECT_EQ(gemma.min_memory_bytes, 3879731200u);
    EXPECT_EQ(gemma.download_url,
              "https://hub.test/bartowski/google_gemma-4-E2B-it-GGUF/resolve/main/google_gemma-4-E2B-it-Q4_K_M.gguf");
    EXPECT_EQ(gemma.profile.publisher_language_count, 35u);
    EXPECT_EQ(gemma.use_cases, (std::vector{UseCase::GeneralChat, UseCase::Multilingual, UseCase::LowResource}));

    auto const& granite = catalog[5];
    EXPECT_EQ(granite.publisher, "IBM");
    EXPECT_EQ(granite.languages.size(), 12u);
    EXPECT_EQ(granite.languages[7], "cs");
    EXPECT_EQ(granite.profile.caveat, "models.caveat.weak_ru_uk");
    EXPECT_EQ(catalog[1].languages.size(), 11u);
    // This memory figure is given in mebibytes: 21900 × 1024 × 1024 bytes.
    EXPECT_EQ(catalog[12].min_memory_bytes, 21900ull * 1024 * 1024);
    EXPECT_EQ(catalog[11].profile.verified_with, "2026-11-11, llama.cpp b11789");
    EXPECT_EQ(catalog[10].profile.verified_with, "2026-11-10, llama.cpp b11789");

    auto const& gpt = catalog[9];
    EXPECT_EQ(gpt.quantization, Quantization::Other);
    EXPECT_EQ(gpt.profile.thinking, ThinkingSupport::Always);
    // An entry may leave both sampling sets unset, and code reading them must check before
    // dereferencing.
    EXPECT_FALSE(gpt.profile.sampling.has_value());
    EXPECT_FALSE(gpt.profile.sampling_thinking.has_value());

    auto const& qwen = catalog[2];
    // sampling_json writes its fields in a fixed order and keeps whole floats as written, such as
    // 0.0 and 1.0.
    EXPECT_EQ(core::dump_compact(sampling_json(*qwen.profile.sampling)),
              R"({"temperature":0.7,"top_p":0.8,"top_k":20,"min_p":0.0,"presence_penalty":1.5,"repeat_penalty":1.0})");
    EXPECT_EQ(core::dump_compact(sampling_json(*qwen.profile.sampling_thinking)),
              R"({"temperature":1.0,"top_p":0.95,"top_k":20,"min_p":0.0,"presence_penalty":1.5,"repeat_penalty":1.0})");
    EXPECT_EQ(catalog[10].profile.sampling->temperature, 0.15f);
}

TEST(Catalog, LookupIsExactAndListsAreIndependent) {
    auto found = find_catalog_entry("qwen3.5-4b-q4_k_m");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->name, "Qwen3.5 4B");
    // Lookup compares ids exactly: no case folding and no prefix match, and an empty id finds
    // nothing.
    EXPECT_FALSE(find_catalog_entry("QWEN3.5-4B-Q4_K_M").has_value());
    EXPECT_FALSE(find_catalog_entry("qwen3.5-4b").has_value());
    EXPECT_FALSE(find_catalog_entry("").has_value());

    // Changing a returned list must not reach the next call, which builds a fresh list of 13
    // entries.
    auto changed = builtin_catalog();
    changed[0].name = "changed";
    changed.pop_back();
    auto fresh = builtin_catalog();
    EXPECT_EQ(fresh.size(), 13u);
    EXPECT_EQ(fresh[0].name, "Gemma 4 E2B");
}

TEST(Catalog, HubBaseFromSetting) {
    struct Case {
        std::optional<std::string_view> value;
        std::string_view want;
    };
    // An unset or empty setting falls back to the default hub; any other value is kept as given,
    // minus trailing slashes.
    Case const cases[] = {
        {std::nullopt, "https://huggingface.co"},
        {"", "https://huggingface.co"},
        {"https://127.0.0.1:8443", "https://127.0.0.1:8443"},
        {"https://hub.test/mirror//", "https://hub.test/mirror"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(hub_base_from(c.value), c.want);
}
