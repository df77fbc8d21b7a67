/*
 * Tests the JSON form of model descriptors. descriptor_from_json needs id, name, quantization and
 * source, and defaults every other field. It ignores unknown keys and takes null on optional
 * fields as absent. It refuses wrong types, out-of-range numbers, unknown or wrongly cased enum
 * names and duplicate keys, all as InvalidInput. descriptor_json writes every field in a fixed
 * order, with null for absent values and short float forms. Writing a parsed record therefore
 * reproduces its text.
 */
#include <models/model_records.h>

#include <gtest/gtest.h>

#include <test_support/temp_dir.h>

using namespace quelvarn;
using namespace quelvarn::models;

namespace {

// Strict parsing runs first, and TRY returns its error early, so a duplicate key is refused before
// decoding.
core::Result<ModelDescriptor> read_descriptor(std::string_view text) {
    auto json = TRY(core::parse_json_strict(text));
    return descriptor_from_json(json);
}

// Builds a record with the four required fields and appends extra after a comma. An extra key that
// repeats a required one produces a duplicate key.
std::string with_required(std::string_view extra) {
    std::string text = R"({"id":"m","name":"M","quantization":"q4_k_m","source":"link")";
    if (!extra.empty())
        text += std::string(",") + std::string(extra);
    return text + "}";
}

// Sets every field, with numbers at their type limits (the largest 32-bit and 64-bit unsigned
// values). A zero count separates a set value from null. Some sampling fields are empty and one
// penalty is negative, so the round trip covers partial and signed values.
ModelDescriptor full_descriptor() {
    ModelDescriptor descriptor;
    descriptor.id = "hf-owner-repo-file";
    descriptor.name = "Some Model";
    descriptor.publisher = "Someone";
    descriptor.parameters = "8B (4.5B effective)";
    descriptor.quantization = Quantization::Q5KM;
    descriptor.context_length = 4294967295u;
    descriptor.file_size_bytes = 18446744073709551615ull;
    descriptor.min_memory_bytes = 1;
    descriptor.license = "MIT";
    descriptor.source = ModelSource::Link;
    descriptor.sha256 = std::string(64, 'a');
    descriptor.download_url = "https://example.test/file.gguf";
    descriptor.languages = {"en", "de"};
    descriptor.use_cases = {UseCase::LowResource, UseCase::GeneralChat};
    descriptor.profile.thinking = ThinkingSupport::Always;
    descriptor.profile.sampling = Sampling{0.7f, 0.8f, 20, 0.0f, 1.5f, 1.0f};
    descriptor.profile.sampling_thinking =
        Sampling{1.0f, std::nullopt, std::nullopt, std::nullopt, -2.0f, std::nullopt};
    descriptor.profile.publisher_language_count = 0;
    descriptor.profile.verified_languages = {"uk"};
    descriptor.profile.verified_with = "2026-11-10, llama.cpp b11789";
    descriptor.profile.caveat = "models.caveat.weak_ru";
    return descriptor;
}

} // namespace

TEST(ModelRecords, MinimalDescriptorTakesEveryDefault) {
    // Only the four required fields are given, so every other field, including the profile, must
    // equal its default.
    auto read = read_descriptor(R"({"id":"m","name":"M","quantization":"other","source":"imported"})");
    ASSERT_TRUE(is_ok(read));
    ModelDescriptor expected;
    expected.id = "m";
    expected.name = "M";
    expected.quantization = Quantization::Other;
    expected.source = ModelSource::Imported;
    EXPECT_EQ(*read, expected);
    EXPECT_EQ(read->profile, ModelProfile{});
}

TEST(ModelRecords, AcceptedVariations) {
    struct Case {
        std::string_view extra;
        bool has_sampling;
    };
    // Unknown keys at any depth are ignored. Null on optional fields reads as absent, and a
    // sampling block needs only a temperature.
    Case const cases[] = {
        {R"("profile":{})", false},
        {R"("profile":{"sampling":null})", false},
        {R"("profile":{"sampling":{"temperature":0.5}})", true},
        {R"("unknown":[1,2,3],"other":{"nested":{"id":null}})", false},
        {R"("publisher":null,"context_length":null,"sha256":null,"profile":{"caveat":null,"extra":true})", false},
        {R"("profile":{"sampling":{"temperature":1,"top_k":null,"mystery":"x"}})", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.extra);
        auto read = read_descriptor(with_required(c.extra));
        ASSERT_TRUE(is_ok(read));
        EXPECT_EQ(read->profile.sampling.has_value(), c.has_sampling);
        EXPECT_EQ(read->profile.thinking, ThinkingSupport::Unknown);
        EXPECT_FALSE(read->publisher.has_value());
    }
}

TEST(ModelRecords, RejectedRecords) {
    // Refused, in order: a non-object and each missing required field. Then a null or numeric id,
    // and enum names in the wrong case. Then null for non-nullable fields such as profile and
    // languages, an unknown use case and thinking value, and sampling blocks without a
    // temperature. Then a non-numeric temperature and a negative top_k. Last come values past 32
    // bits or below zero, a fractional size, and a repeated key.
    std::string const refused[] = {
        R"([])",
        R"({"name":"M","quantization":"q4_k_m","source":"link"})",
        R"({"id":"m","quantization":"q4_k_m","source":"link"})",
        R"({"id":"m","name":"M","source":"link"})",
        R"({"id":"m","name":"M","quantization":"q4_k_m"})",
        R"({"id":null,"name":"M","quantization":"q4_k_m","source":"link"})",
        R"({"id":7,"name":"M","quantization":"q4_k_m","source":"link"})",
        R"({"id":"m","name":"M","quantization":"Q4_K_M","source":"link"})",
        R"({"id":"m","name":"M","quantization":"q4_k_m","source":"Catalog"})",
        with_required(R"("profile":null)"),
        with_required(R"("languages":null)"),
        with_required(R"("languages":["en",1])"),
        with_required(R"("use_cases":["coding"])"),
        with_required(R"("profile":{"thinking":null})"),
        with_required(R"("profile":{"thinking":"maybe"})"),
        with_required(R"("profile":{"verified_languages":null})"),
        with_required(R"("profile":{"sampling":{"top_p":0.9}})"),
        with_required(R"("profile":{"sampling_thinking":{"temperature":null}})"),
        with_required(R"("profile":{"sampling":{"temperature":"hot"}})"),
        with_required(R"("profile":{"sampling":{"temperature":1,"top_k":-1}})"),
        with_required(R"("profile":{"publisher_language_count":4294967296})"),
        with_required(R"("context_length":-1)"),
        with_required(R"("context_length":4294967296)"),
        with_required(R"("file_size_bytes":1.5)"),
        with_required(R"("id":"again")"),
    };
    for (auto const& text : refused) {
        SCOPED_TRACE(text);
        auto read = read_descriptor(text);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().kind, core::ErrorKind::InvalidInput);
    }
}

TEST(ModelRecords, WritingThenReadingGivesTheSameRecord) {
    auto descriptor = full_descriptor();
    // Writes the full descriptor, reads it back, then writes again, so both equality and identical
    // text are checked.
    auto text = core::dump_compact(descriptor_json(descriptor));
    auto read = read_descriptor(text);
    ASSERT_TRUE(is_ok(read));
    EXPECT_EQ(*read, descriptor);
    EXPECT_EQ(core::dump_compact(descriptor_json(*read)), text);
}

TEST(ModelRecords, JsonFormKeepsOrderNullsAndShortFloats) {
    // Absent sampling fields print as null in fixed order, and 0.95f prints in its short form.
    Sampling top_k_only{0.95f, std::nullopt, 20, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(
        core::dump_compact(sampling_json(top_k_only)),
        R"({"temperature":0.95,"top_p":null,"top_k":20,"min_p":null,"presence_penalty":null,"repeat_penalty":null})");
    // A min_p of zero is kept and printed as 0.0, not dropped as absent.
    Sampling zero_min_p{0.7f, 0.8f, std::nullopt, 0.0f, 1.5f, 1.0f};
    EXPECT_EQ(
        core::dump_compact(sampling_json(zero_min_p)),
        R"({"temperature":0.7,"top_p":0.8,"top_k":null,"min_p":0.0,"presence_penalty":1.5,"repeat_penalty":1.0})");
    // Infinity and NaN cannot be JSON numbers and come out as null.
    Sampling not_finite{
        std::numeric_limits<float>::infinity(), std::nanf(""), std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_TRUE(core::dump_compact(sampling_json(not_finite)).starts_with(R"({"temperature":null,"top_p":null,)"));

    // A descriptor with only id and name still writes every key. Quantization defaults to "other"
    // and source to "imported".
    ModelDescriptor minimal;
    minimal.id = "m";
    minimal.name = "M";
    EXPECT_EQ(core::dump_compact(descriptor_json(minimal)),
              R"({"id":"m","name":"M","publisher":null,"parameters":null,"quantization":"other",)"
              R"("context_length":null,"file_size_bytes":null,"min_memory_bytes":null,"license":null,)"
              R"("source":"imported","sha256":null,"download_url":null,"languages":[],"use_cases":[],)"
              R"("profile":{"thinking":"unknown","sampling":null,"sampling_thinking":null,)"
              R"("publisher_language_count":null,"verified_languages":[],"verified_with":null,"caveat":null}})");

    // The damaged field is not set here, so it takes its default of false. The descriptor is
    // nested first, followed by path, install time, verified and damaged.
    InstalledModel installed{minimal, "/models/m.gguf", 1700000000, true};
    auto json = core::dump_compact(installed_model_json(installed));
    EXPECT_TRUE(json.starts_with(R"({"descriptor":{"id":"m",)"));
    EXPECT_TRUE(
        json.ends_with(R"(},"path":"/models/m.gguf","installed_at":1700000000,"verified":true,"damaged":false})"));
}

TEST(ModelRecords, EnumerationNamesRoundTrip) {
    // Each enum value's name must parse back to the same value.
    for (auto quantization : {Quantization::Q2K, Quantization::Q3KM, Quantization::Q4KM, Quantization::Q5KM,
                              Quantization::Q6K, Quantization::Q80, Quantization::F16, Quantization::Other})
        EXPECT_EQ(quantization_from_name(quantization_name(quantization)), quantization);
    for (auto use_case : {UseCase::GeneralChat, UseCase::Programming, UseCase::Writing, UseCase::Translation,
                          UseCase::Reasoning, UseCase::Multilingual, UseCase::LowResource})
        EXPECT_EQ(use_case_from_name(use_case_name(use_case)), use_case);
    // Spot checks on spellings: lowercase, underscores, and "q8_0" for Q80.
    EXPECT_EQ(quantization_name(Quantization::Q80), "q8_0");
    EXPECT_EQ(use_case_name(UseCase::LowResource), "low_resource");
    EXPECT_EQ(thinking_support_from_name("optional"), ThinkingSupport::Optional);
    EXPECT_EQ(model_source_from_name("link"), ModelSource::Link);
}
