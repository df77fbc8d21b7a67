// Reading a pasted hub link, each rule at its boundary, and the descriptor a resolved link installs.

#include <models/hub_link.h>
#include <models/link_inspection.h>

#include <gtest/gtest.h>

#include <test_support/temp_dir.h>

using namespace quelvarn;
using namespace quelvarn::models;

namespace {

// The hub base handed to read_hub_link; the table shows that a link must begin with exactly this
// text, since an upper-case scheme or host, plain http, an explicit :443 port, another domain or
// the bare base are all refused as kNotHuggingface.
constexpr std::string_view kHub = "https://huggingface.co";

} // namespace

// Each case is either accepted, when problem is empty, and must equal want field by field (owner,
// repo, revision, path), or refused with InvalidInput and the problem key as the error text.
TEST(ReadHubLink, Table) {
    // A 128-character owner is accepted and a 129-character one is refused as kNotAFile; the same
    // 129 characters before ".gguf" also refuse a file name.
    auto const long_ok = std::string(128, 'a');
    auto const too_long = std::string(129, 'a');
    struct Case {
        std::string text;
        std::string_view problem; // empty: accepted
        // Refused cases keep the default HubLink, which is never compared.
        HubLink want = {};
    };
    // Accepted inputs show surrounding ASCII and Unicode spaces trimmed, a query or fragment
    // dropped even when '#' comes before '?', both blob and resolve, and an upper-case ".GGUF".
    // Refused ones show empty, dot or dot-dot segments, a trailing slash, percent escapes, '+' or
    // non-ASCII in a name, a tree link and a missing file.
    Case const cases[] = {
        {"https://huggingface.co/org/repo/blob/main/sub/Model.Q4_K_M.gguf",
         "",
         {"org", "repo", "main", "sub/Model.Q4_K_M.gguf"}},
        {"https://huggingface.co/org/repo/resolve/v1.0/m.gguf", "", {"org", "repo", "v1.0", "m.gguf"}},
        {" \t\u00a0https://huggingface.co/Some_Org/r-1/blob/main/m.gguf\u2003\n",
         "",
         {"Some_Org", "r-1", "main", "m.gguf"}},
        {"https://huggingface.co/org/repo/blob/main/m.gguf?download=true#top", "", {"org", "repo", "main", "m.gguf"}},
        {"https://huggingface.co/org/repo/blob/main/m.gguf#x?y", "", {"org", "repo", "main", "m.gguf"}},
        {"https://huggingface.co/org/repo/blob/main/M.GGUF", "", {"org", "repo", "main", "M.GGUF"}},
        {"https://huggingface.co/" + long_ok + "/repo/blob/main/m.gguf", "", {long_ok, "repo", "main", "m.gguf"}},
        {"https://huggingface.co/" + too_long + "/repo/blob/main/m.gguf", link_problem::kNotAFile},
        {"https://huggingface.co/org/repo/blob/main/" + too_long + ".gguf", link_problem::kNotAFile},
        {"https://huggingface.co/org/repo/blob/main", link_problem::kNotAFile},
        {"https://huggingface.co/org/repo/tree/main/m.gguf", link_problem::kNotAFile},
        {"https://huggingface.co/org/repo/blob/main/m.gguf/", link_problem::kNotAFile},
        {"https://huggingface.co/org//repo/blob/main/m.gguf", link_problem::kNotAFile},
        {"https://huggingface.co/org/repo/blob/main//m.gguf", link_problem::kNotAFile},
        {"https://huggingface.co/org/repo/blob/main/../m.gguf", link_problem::kNotAFile},
        {"https://huggingface.co/org/repo/blob/./m.gguf", link_problem::kNotAFile},
        {"https://huggingface.co/org/repo/blob/main/m%20x.gguf", link_problem::kNotAFile},
        {"https://huggingface.co/org/re+po/blob/main/m.gguf", link_problem::kNotAFile},
        {"https://huggingface.co/org/repö/blob/main/m.gguf", link_problem::kNotAFile},
        {"https://huggingface.co/org/repo/blob/main/m.gguf.part", link_problem::kNotGguf},
        {"https://huggingface.co/org/repo/blob/main/m.safetensors", link_problem::kNotGguf},
        {"HTTPS://huggingface.co/org/repo/blob/main/m.gguf", link_problem::kNotHuggingface},
        {"https://HuggingFace.co/org/repo/blob/main/m.gguf", link_problem::kNotHuggingface},
        {"http://huggingface.co/org/repo/blob/main/m.gguf", link_problem::kNotHuggingface},
        {"https://huggingface.co:443/org/repo/blob/main/m.gguf", link_problem::kNotHuggingface},
        {"https://huggingface.com/org/repo/blob/main/m.gguf", link_problem::kNotHuggingface},
        {"https://huggingface.co", link_problem::kNotHuggingface},
    };
    for (auto const& c : cases) {
        // Labels any failure with the input text, so a broken row can be found in the table.
        SCOPED_TRACE(c.text);
        auto read = read_hub_link(kHub, c.text);
        if (c.problem.empty()) {
            // ASSERT rather than EXPECT, so a failed read is never dereferenced on the next line.
            ASSERT_TRUE(is_ok(read));
            EXPECT_EQ(*read, c.want);
        } else {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error().kind, core::ErrorKind::InvalidInput);
            EXPECT_EQ(read.error().text, c.problem);
        }
    }
}

// With a base that carries a port, the link must repeat the same host and port, so 8444 against a
// base of 8443 is refused.
TEST(ReadHubLink, StandInBaseWithAPort) {
    auto read = read_hub_link("https://127.0.0.1:8443", "https://127.0.0.1:8443/org/repo/blob/main/m.gguf");
    ASSERT_TRUE(is_ok(read));
    EXPECT_EQ(read->owner, "org");
    EXPECT_FALSE(read_hub_link("https://127.0.0.1:8443", "https://127.0.0.1:8444/org/repo/blob/main/m.gguf"));
}

// Without header facts the name is the file name less one suffix: "Phi-4.Q4_K_M.gguf.GGUF" does
// not end in ".gguf", so only ".GGUF" goes, giving "Phi-4.Q4_K_M.gguf". The id is "hf-" plus the
// owner and that name, lower-cased, with each other character turned into '-'.
TEST(DescriptorFromLink, WithoutHeaderFacts) {
    HubFile file;
    file.owner = "Some_Org";
    file.repo = "Phi";
    file.path = "Phi-4.Q4_K_M.gguf.GGUF";
    file.file_name = file.path;
    file.size_bytes = 1'000;
    file.sha256 = std::string(64, 'a');
    file.url = "https://huggingface.co/Some_Org/Phi/resolve/abc/Phi-4.Q4_K_M.gguf.GGUF";
    auto descriptor = descriptor_from_link(file);
    EXPECT_EQ(descriptor.id, "hf-some-org-phi-4-q4-k-m-gguf");
    EXPECT_EQ(descriptor.name, "Phi-4.Q4_K_M.gguf");
    EXPECT_EQ(descriptor.quantization, Quantization::Other);
    // With no header estimate, the memory need is the file size plus the fixed allowance.
    EXPECT_EQ(descriptor.min_memory_bytes, 1'000 + kLinkMemoryAllowance);
    EXPECT_EQ(descriptor.source, ModelSource::Link);
    // The publisher is built from the link's owner, not from any header organisation.
    EXPECT_EQ(descriptor.publisher, "Some_Org (Hugging Face)");
    EXPECT_EQ(descriptor.license, std::nullopt);
    EXPECT_EQ(descriptor.sha256, file.sha256);
    EXPECT_EQ(descriptor.download_url, file.url);
    EXPECT_EQ(descriptor.file_size_bytes, 1'000u);

    file.file_name = "m.gguf.gguf.GGUF.Gguf";
    EXPECT_EQ(descriptor_from_link(file).name, "m.gguf.gguf.GGUF.Gguf"); // a mixed-case suffix stays
    file.file_name = "m.gguf.GGUF.gguf";
    // "m.gguf.GGUF.gguf" loses ".gguf" to become "m.gguf.GGUF", then ".GGUF" to become "m.gguf";
    // nothing further is stripped.
    EXPECT_EQ(descriptor_from_link(file).name, "m.gguf"); // ".gguf" first, then ".GGUF"
}

// With header facts the name, quantization and memory estimate come from the header. The id,
// "hf-org-model-q4-k-m", still follows the file name "Model.Q4_K_M" rather than the header name
// "Model". The licence falls back to the header's only while the hub gives none.
TEST(DescriptorFromLink, HeaderFactsWithTheLinksLicenceAndSize) {
    GgufInspection inspection;
    inspection.name = "Model";
    inspection.organization = "Org Inc";
    inspection.license = "mit";
    inspection.quantization = Quantization::Q4KM;
    inspection.file_size_bytes = 5;
    inspection.estimated_memory_bytes = 777;
    HubFile file;
    file.owner = "org";
    file.file_name = "Model.Q4_K_M.gguf";
    file.size_bytes = 5;
    file.url = "u";
    file.inspection = inspection;

    auto descriptor = descriptor_from_link(file);
    EXPECT_EQ(descriptor.id, "hf-org-model-q4-k-m");
    EXPECT_EQ(descriptor.name, "Model");
    EXPECT_EQ(descriptor.publisher, "org (Hugging Face)");
    EXPECT_EQ(descriptor.license, "mit"); // the header's, while the hub names none
    // The header's 777 replaces size plus allowance, which here would be 5 plus
    // kLinkMemoryAllowance.
    EXPECT_EQ(descriptor.min_memory_bytes, 777u);
    EXPECT_EQ(descriptor.quantization, Quantization::Q4KM);
    file.license = "apache-2.0";
    EXPECT_EQ(descriptor_from_link(file).license, "apache-2.0");
}
