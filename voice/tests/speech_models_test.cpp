/*
 * Checks the fixed speech-model catalog and the folder functions built on it. speech_catalog_for
 * builds three entries whose URLs start with the given hub address, and find_speech_model looks up
 * an id in that catalog. installed_speech_models, installed_speech_model and
 * delete_speech_model_file read or remove files named <id>.bin in a folder. An entry counts as
 * installed only when its file has exactly the catalog's download size.
 */
#include <gtest/gtest.h>

#include <test_support/temp_dir.h>
#include <voice/speech_models.h>

namespace quelvarn::voice {
namespace {

// Makes a file of the given length, which resize_file fills with zero bytes. Only its size matters
// to the installed checks.
void write_sized(std::filesystem::path const& path, std::uint64_t bytes) {
    test::write_text_file(path, "");
    std::filesystem::resize_file(path, bytes);
}

TEST(SpeechCatalog, ThreeModelsInOrder) {
    auto const catalog = speech_catalog_for("https://hub.example");
    ASSERT_EQ(catalog.size(), 3u);
    struct Case {
        std::string_view id, name, file;
        std::uint64_t download, runtime;
        std::string_view sha256;
    };
    Case const cases[] = {
        {"whisper-tiny-q5_1", "Whisper Tiny (quantised)", "ggml-tiny-q5_1.bin", 32152673, 262144000,
         "818710568da3ca15689e31a743197b520007872ff9576237bda97bd1b469c3d7"},
        {"whisper-base-q5_1", "Whisper Base (quantised)", "ggml-base-q5_1.bin", 59707625, 314572800,
         "422f1ae452ade6f30a004d7e5c6a43195e4433bc370bf23fac9cc591f01a8898"},
        {"whisper-small-q5_1", "Whisper Small (quantised)", "ggml-small-q5_1.bin", 190085487, 471859200,
         "ae85e4a935d7a567bd102fe55afc16bb595bdb618e11b2fc7591bc08120411bb"},
    };
    // Entry i must match case i, so the catalog's order is checked as well as its contents.
    for (std::size_t index = 0; index < 3; ++index) {
        auto const& model = catalog[index];
        auto const& c = cases[index];
        SCOPED_TRACE(c.id);
        EXPECT_EQ(model.id, c.id);
        EXPECT_EQ(model.name, c.name);
        EXPECT_EQ(model.download_bytes, c.download);
        EXPECT_EQ(model.runtime_bytes, c.runtime);
        EXPECT_EQ(model.sha256, c.sha256);
        EXPECT_EQ(model.licence, "MIT");
        EXPECT_TRUE(model.multilingual);
        // The URL is the hub address passed in, then a fixed repository path, then the entry's
        // file name, which differs from its id.
        EXPECT_EQ(model.download_url, "https://hub.example/ggerganov/whisper.cpp/resolve/"
                                      "5359861c739e955e79d9a303bcbc70fb988958b1/" +
                                          std::string(c.file));
    }
    EXPECT_TRUE(find_speech_model("whisper-base-q5_1").has_value());
    // Lookup is exact and case-sensitive, and an id outside the catalog finds nothing.
    EXPECT_FALSE(find_speech_model("WHISPER-BASE-Q5_1").has_value());
    EXPECT_FALSE(find_speech_model("whisper-large").has_value());
}

TEST(SpeechCatalog, InstalledMeansExactlyThePublishedSize) {
    test::TempDir speech;
    write_sized(speech / "whisper-tiny-q5_1.bin", 32152673);
    // None of these count: a file one byte under the published size, a part file of the full size,
    // or a .bin for an id outside the catalog.
    write_sized(speech / "whisper-base-q5_1.bin", 59707625 - 1);
    write_sized(speech / "whisper-small-q5_1.part", 190085487);
    write_sized(speech / "whisper-large.bin", 10);
    auto installed = installed_speech_models(speech.path());
    ASSERT_EQ(installed.size(), 1u);
    // The entry holds the id, the full path and the size found on disk.
    EXPECT_EQ(installed[0], (InstalledSpeechModel{"whisper-tiny-q5_1", speech / "whisper-tiny-q5_1.bin", 32152673}));
    EXPECT_FALSE(installed_speech_model(speech.path(), "whisper-base-q5_1").has_value());
    EXPECT_FALSE(installed_speech_model(speech.path(), "whisper-small-q5_1").has_value()) << "a part file never counts";
    EXPECT_FALSE(installed_speech_model(speech.path(), "whisper-large").has_value());
    // A folder that does not exist lists nothing rather than failing.
    EXPECT_TRUE(installed_speech_models(speech / "missing").empty());
}

TEST(SpeechCatalog, Deletion) {
    test::TempDir speech;
    write_sized(speech / "whisper-tiny-q5_1.bin", 100);
    EXPECT_TRUE(delete_speech_model_file(speech.path(), "whisper-tiny-q5_1").has_value());
    EXPECT_FALSE(std::filesystem::exists(speech / "whisper-tiny-q5_1.bin"));
    // Deleting a model that has no file succeeds, so a repeated delete does not fail.
    EXPECT_TRUE(delete_speech_model_file(speech.path(), "whisper-tiny-q5_1").has_value()) << "not installed is fine";

    // An id outside the catalog is a not_found error rather than a silent success.
    auto unknown = delete_speech_model_file(speech.path(), "whisper-huge");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error(), core::CoreError::not_found("no such speech model: whisper-huge"));

    // A non-empty directory at the model's .bin path cannot be removed as a file, so deletion
    // fails with an Io error whose text begins with that path.
    std::filesystem::create_directories(speech / "whisper-base-q5_1.bin" / "inside");
    auto blocked = delete_speech_model_file(speech.path(), "whisper-base-q5_1");
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error().kind, core::ErrorKind::Io);
    EXPECT_TRUE(
        blocked.error().text.starts_with("cannot remove " + (speech / "whisper-base-q5_1.bin").string() + ": "));
}

} // namespace
} // namespace quelvarn::voice
