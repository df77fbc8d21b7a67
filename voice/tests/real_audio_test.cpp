// The real PortAudio layer, in child processes (tests/probe) so that each run picks ALSA's
// configuration through its environment. This machine has no sound card: without a configuration
// PortAudio finds no device; with a file-backed "default" device it captures a fixture's exact
// samples, faster than real time.

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include <platform/subprocess.h>
#include <test_support/temp_dir.h>

#include "test_paths.h"

namespace quelvarn::voice {
namespace {

std::filesystem::path const kProbe = QUELVARN_VOICE_AUDIO_PROBE;

struct ProbeRun {
    int status;
    std::string output;
    std::string error;
};

ProbeRun probe(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> environment) {
    auto child = platform::Subprocess::spawn(
        {kProbe, std::move(args), std::move(environment), platform::ChildStream::Pipe, platform::ChildStream::Pipe});
    if (!child)
        return {-1, {}, "cannot start the probe"};
    // Read both pipes to their ends; the probe's output is small.
    auto read_all = [](core::UniqueFd fd) {
        std::string text;
        char buffer[4096];
        for (ssize_t got; (got = ::read(fd.get(), buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(got));
        return text;
    };
    auto error_fd = child->take_error();
    auto output = read_all(child->take_output());
    auto error = read_all(std::move(error_fd));
    auto status = child->wait();
    return {status ? status->code_or_minus_one() : -1, output, error};
}

// S16_LE stereo at 48 kHz: frame f holds left(f) and right(f).
std::int16_t left(std::uint64_t frame) {
    return static_cast<std::int16_t>((frame * 7) % 65536 - 32768);
}
std::int16_t right(std::uint64_t frame) {
    return static_cast<std::int16_t>((frame * 13 + 5) % 65536 - 32768);
}

// An ALSA configuration whose default device captures `fixture` through plug and a file pcm.
std::string alsa_config(std::filesystem::path const& fixture) {
    return "pcm.!default {\n"
           "  type asym\n"
           "  playback.pcm { type null }\n"
           "  capture.pcm {\n"
           "    type plug\n"
           "    slave {\n"
           "      pcm { type file slave.pcm { type null } file \"/dev/null\" infile \"" +
           fixture.string() +
           "\" format raw }\n"
           "      format S16_LE\n"
           "      rate 48000\n"
           "      channels 2\n"
           "    }\n"
           "  }\n"
           "}\n";
}

TEST(RealPortAudio, ABareMachineHasNoDeviceAndPrintsNothing) {
    if (std::filesystem::exists("/dev/snd"))
        GTEST_SKIP() << "this machine has a sound card";
    auto run = probe({"list"}, {});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output,
              "host: ALSA\ndefault: none\ndevices: 0\nnote: on Linux only the default input device is listed\n");
    EXPECT_EQ(run.error, "") << "ALSA's and JACK's messages are silenced";
}

class RealPortAudioFile : public testing::Test {
protected:
    static void SetUpTestSuite() {
        s_root = std::make_unique<test::TempDir>();
        auto const fixture = s_root->path() / "capture.raw";
        // 620 s: more than the recorder keeps.
        std::uint64_t const frames = 620ull * 48000;
        std::ofstream out(fixture, std::ios::binary);
        std::vector<std::int16_t> chunk;
        for (std::uint64_t frame = 0; frame < frames; ++frame) {
            chunk.push_back(left(frame));
            chunk.push_back(right(frame));
            if (chunk.size() == 1 << 20 || frame + 1 == frames) {
                out.write(reinterpret_cast<char const*>(chunk.data()),
                          static_cast<std::streamsize>(chunk.size() * sizeof(std::int16_t)));
                chunk.clear();
            }
        }
        test::write_text_file(s_root->path() / "asound.conf", alsa_config(fixture));
    }
    static void TearDownTestSuite() { s_root.reset(); }

    static std::vector<std::pair<std::string, std::string>> environment() {
        return {{"ALSA_CONFIG_PATH", "/usr/share/alsa/alsa.conf:" + (s_root->path() / "asound.conf").string()}};
    }

    static std::unique_ptr<test::TempDir> s_root;
};

std::unique_ptr<test::TempDir> RealPortAudioFile::s_root;

TEST_F(RealPortAudioFile, ListsTheDefaultDevice) {
    auto run = probe({"list"}, environment());
    EXPECT_EQ(run.status, 0) << run.error;
    EXPECT_NE(run.output.find("default: default | 2 channel(s), 48000 Hz, F32\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("devices: 1\n"), std::string::npos);
    EXPECT_EQ(run.error, "");
}

float fixture_mono(std::uint64_t frame) {
    return (-0.0f + static_cast<float>(left(frame)) / 32768.0f + static_cast<float>(right(frame)) / 32768.0f) / 2.0f;
}

// The probe's "sample {j}: {hex}" line, read back.
std::optional<float> printed_sample(std::string const& output, std::uint64_t j) {
    auto const label = "sample " + std::to_string(j) + ": ";
    auto at = output.find(label);
    if (at == std::string::npos)
        return std::nullopt;
    return std::strtof(output.c_str() + at + label.size(), nullptr);
}

// ALSA's file device fills the buffer ahead of PortAudio's reads, so past the first blocks the
// capture skips blocks of the file now and then, depending on timing: the count and the first
// samples are exact, and every later sample is one of the fixture's frames converted and mixed exactly.
TEST_F(RealPortAudioFile, KeepsExactlyTheFirst600Seconds) {
    std::vector<std::uint64_t> const indices{0, 1, 12345, 9'599'999};
    // The probe records until the device has delivered 600 s, however slowly a busy machine drains it.
    std::vector<std::string> args{"record"};
    for (auto index : indices)
        args.push_back(std::to_string(index));
    auto run = probe(args, environment());
    ASSERT_EQ(run.status, 0) << run.output << run.error;
    EXPECT_NE(run.output.find("samples: 9600000\n"), std::string::npos) << run.output;
    EXPECT_EQ(printed_sample(run.output, 0), fixture_mono(0));
    EXPECT_EQ(printed_sample(run.output, 1), fixture_mono(3));
    for (auto j : {std::uint64_t{12345}, std::uint64_t{9'599'999}}) {
        auto const got = printed_sample(run.output, j);
        ASSERT_TRUE(got.has_value()) << run.output;
        bool found = false;
        for (std::uint64_t frame = 0; frame < 65536 && !found; ++frame) // the fixture repeats every 65536 frames
            found = fixture_mono(frame) == *got;
        EXPECT_TRUE(found) << "sample " << j << " = " << *got;
    }
}

} // namespace
} // namespace quelvarn::voice
