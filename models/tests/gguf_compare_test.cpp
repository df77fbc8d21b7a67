// Checks the header reader against a second GGUF parser (@huggingface/gguf, run with node) on the
// vocabulary files of the llama.cpp sources. Skips where node, the parser or the files are missing.
// The files: QUELVARN_LLAMA_VOCAB_DIR, else the llama.cpp sources that scripts/build-llama-server unpacks
// under ${XDG_CACHE_HOME:-~/.cache}/quelvarn. The parser: `npm ci` in models/tests/gguf_compare.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include <core/json.h>
#include <test_support/real_llama.h>
#include <test_support/temp_dir.h>

#include "gguf_metadata.h"
#include "test_paths.h"

using namespace quelvarn;
using namespace quelvarn::models;
namespace fs = std::filesystem;

namespace {

// Wraps the text in single quotes and turns each embedded quote into '\'' (close, escaped quote,
// reopen), so the shell sees one word whatever the path holds; it's becomes 'it'\''s'.
std::string shell_quote(std::string const& text) {
    std::string quoted(1, '\'');
    for (char c : text) {
        if (c == '\'')
            quoted.append("'\\''");
        else
            quoted.push_back(c);
    }
    quoted.push_back('\'');
    return quoted;
}

// Runs the node script once with every file as an argument and returns its standard output; if
// popen fails the pipe is null, the loop never runs and the output is empty.
std::string run_parser(std::vector<fs::path> const& files) {
    std::string command = "node ";
    command += shell_quote((fs::path(GGUF_COMPARE_DIR) / "dump_metadata.mjs").string());
    for (auto const& file : files)
        command.append(" ").append(shell_quote(file.string()));
    // The deleter is pclose, so the pipe is closed and the child waited for when the function
    // returns.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string output;
    char buffer[65536];
    // fgets stops at a newline or after 65,535 bytes, so a longer line arrives in pieces that are
    // appended back together.
    while (pipe && std::fgets(buffer, sizeof buffer, pipe.get()))
        output += buffer;
    return output;
}

// Accepts a number given either as a JSON number or as a decimal string; a string goes through
// stoll, which throws on text that is not a number.
template <typename T> T number_of(core::Json const& value) {
    if (value.is_string())
        return static_cast<T>(std::stoll(value.get<std::string>()));
    return value.get<T>();
}

// Like number_of for unsigned values, through stoull so values above the signed 64-bit range still
// convert.
std::uint64_t unsigned_of(core::Json const& value) {
    if (value.is_string())
        return std::stoull(value.get<std::string>());
    return value.get<std::uint64_t>();
}

// The value our reader should keep for an entry as the other parser saw it.
GgufValue expected_value(core::Json const& entry) {
    // Keys under tokenizer.ggml. are expected to be dropped by our reader, whatever their type.
    auto key = entry["key"].get<std::string>();
    if (key.starts_with("tokenizer.ggml."))
        return std::monostate{};
    auto const& value = entry.contains("value") ? entry["value"] : core::Json();
    // The numbers are GGUF's value types: unsigned ones (0, 2, 4, 10) stay as they are, 8- and
    // 16-bit signed ones (1, 3) keep their bit pattern, so int8 -1 becomes 255, and 32- and 64-bit
    // signed ones (5, 11) are kept only when not negative.
    switch (entry["type"].get<int>()) {
    case 0:
    case 2:
    case 4:
    case 10:
        return unsigned_of(value);
    case 1:
        return std::uint64_t(std::uint8_t(number_of<std::int64_t>(value)));
    case 3:
        return std::uint64_t(std::uint16_t(number_of<std::int64_t>(value)));
    case 7:
        return std::uint64_t(value.get<bool>() ? 1 : 0);
    case 5:
    case 11: {
        auto number = number_of<std::int64_t>(value);
        return number < 0 ? GgufValue(std::monostate{}) : GgufValue(std::uint64_t(number));
    }
    case 6:
    case 12:
        return value.get<double>();
    case 8:
        return value.get<std::string>();
    // An array is kept only when it holds bools or strings and its length is within the reader's
    // limit for that kind; any other array is expected to be absent.
    case 9: {
        auto length = entry["length"].get<std::uint64_t>();
        auto sub_type = entry.value("subType", -1);
        if (sub_type == 7 && length <= kGgufMaxKeptFlags)
            return value.get<std::vector<bool>>();
        if (sub_type == 8 && length <= kGgufMaxKeptTexts)
            return value.get<std::vector<std::string>>();
        return std::monostate{};
    }
    default:
        ADD_FAILURE() << key << ": unexpected type";
        return std::monostate{};
    }
}

} // namespace

TEST(GgufCompare, VocabularyFilesReadAsTheSecondParserReadsThem) {
    auto files = test::llama_vocabulary_files();
    if (files.empty())
        GTEST_SKIP() << "no llama.cpp vocabulary files (set QUELVARN_LLAMA_VOCAB_DIR)";
    if (!fs::exists(fs::path(GGUF_COMPARE_DIR) / "node_modules/@huggingface/gguf/package.json") ||
        std::system("node --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "node or @huggingface/gguf missing (npm ci in models/tests/gguf_compare)";

    auto output = run_parser(files);
    std::size_t compared = 0;
    // The script prints one JSON line per file; each is matched against our own read of the same
    // path.
    std::size_t start = 0;
    while (start < output.size()) {
        auto end = output.find('\n', start);
        auto line = output.substr(start, end - start);
        // A last line without a newline ends the loop by moving start to the end.
        start = end == std::string::npos ? output.size() : end + 1;
        auto document = core::parse_json_strict(line);
        ASSERT_TRUE(is_ok(document)) << line.substr(0, 200);
        auto path = (*document)["path"].get<std::string>();
        SCOPED_TRACE(path);
        auto ours = read_gguf_metadata(path);
        ASSERT_TRUE(is_ok(ours));
        auto const& entries = (*document)["entries"];
        // Equal counts plus every key found with an equal value mean both parsers hold the same
        // entries.
        EXPECT_EQ(ours->entries.size(), entries.size());
        // No vocabulary file may repeat a key.
        EXPECT_EQ(ours->duplicate_key, std::nullopt);
        for (auto const& entry : entries) {
            auto key = entry["key"].get<std::string>();
            auto found = ours->entries.find(key);
            ASSERT_NE(found, ours->entries.end()) << key;
            EXPECT_TRUE(found->second == expected_value(entry)) << key;
        }
        auto facts = read_gguf_facts(path);
        ASSERT_TRUE(is_ok(facts));
        // The facts reader must name the same architecture as the general.architecture entry.
        auto architecture = std::get_if<std::string>(&ours->entries.at("general.architecture"));
        ASSERT_NE(architecture, nullptr);
        EXPECT_EQ(facts->architecture, *architecture);
        ++compared;
    }
    // Each file must have produced exactly one line.
    EXPECT_EQ(compared, files.size());
}
