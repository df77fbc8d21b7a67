#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <test_support/digest.h>
#include <test_support/https_stand_in.h>
#include <test_support/temp_dir.h>
#include <voice/hub_download.h>

namespace quelvarn::voice {
namespace {

namespace fs = std::filesystem;

// Over the program's real HTTP client: a local HTTPS hub whose certificate QUELVARN_CA_FILE names.
TEST(HubDownload, InstallsFromTheHubAndReportsTheClientsFailure) {
    auto stand_in = test::HttpsStandIn::start();
    ASSERT_TRUE(stand_in.has_value()) << stand_in.error().text;
    auto& hub = **stand_in;
    test::ScopedEnv trust("QUELVARN_CA_FILE", hub.ca_file().c_str());
    // A 600,000-byte body whose bytes follow index * 7, so a resume that joined at the wrong
    // offset would not compare equal to it.
    std::string body(600'000, '\0');
    for (std::size_t index = 0; index < body.size(); ++index)
        body[index] = static_cast<char>(index * 7);
    std::string const path = "/owner/repo/resolve/rev/ggml-test.bin";
    hub.serve(path, body);

    test::TempDir dir;
    SpeechModel entry{"whisper-test", "Test", test::sha256_hex(body), hub.url(path), "MIT", body.size(), 1, true};
    SpeechDownloadOptions options;
    options.hub_base = hub.base_url();
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    std::uint64_t last_received = 0;
    // Keeps only the latest received count; after a full install it must equal body.size().
    auto progress = [&](std::uint64_t received, std::uint64_t) { last_received = received; };
    auto installed = download_speech_model_file(dir.path(), entry, cancel, progress, hub_open_download(), options);
    ASSERT_TRUE(installed.has_value()) << voice_error_message(installed.error());
    EXPECT_EQ(test::read_text_file(*installed), body);
    EXPECT_EQ(last_received, body.size());
    EXPECT_FALSE(fs::exists(speech_part_path(dir.path(), entry.id)));

    // What an interrupted download left is continued with a range.
    fs::remove(*installed);
    // The first 250,000 bytes stand for an interrupted download; the range then asks from byte
    // 250000, the first one missing.
    test::write_text_file(speech_part_path(dir.path(), entry.id), body.substr(0, 250'000));
    auto resumed = download_speech_model_file(dir.path(), entry, cancel, progress, hub_open_download(), options);
    ASSERT_TRUE(resumed.has_value()) << voice_error_message(resumed.error());
    EXPECT_EQ(test::read_text_file(*resumed), body);
    EXPECT_EQ(hub.requests().back().range, "bytes=250000-");

    hub.set_fault(path, test::StandInFault::answer(404));
    fs::remove(*installed);
    auto refused = download_speech_model_file(dir.path(), entry, cancel, progress, hub_open_download(), options);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              VoiceError::unreachable_host(fmt::format("cannot reach {}: http status: 404", entry.download_url)));
}

} // namespace
} // namespace quelvarn::voice
