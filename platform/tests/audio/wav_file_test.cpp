/*
 * Tests the WAV reader: parse_wav across every supported sample format and its conversion to
 * floats, reading in pieces through WavFileReader, skipping unknown chunks and padding, and the
 * exact refusal text for inputs it cannot read.
 */
#include <gtest/gtest.h>

#include <platform/wav_file.h>
#include <test_support/audio_fixtures.h>
#include <test_support/temp_dir.h>

namespace quelvarn::platform {
namespace {

TEST(WavFile, FormatsAndSampleValues) {
    // INT32_MIN is written as -2147483647 - 1 because the literal 2147483648 does not fit an int;
    // the raw bytes of these arrays are used as sample data in host byte order.
    std::int32_t const i32[] = {-2147483647 - 1, 1 << 30};
    float const f32[] = {0.5f, -2.0f};
    double const f64[] = {-0.25, 1.5};
    struct Case {
        std::string_view what;
        std::string bytes;
        SampleFormat format;
        std::uint16_t channels;
        std::vector<float> samples;
    };
    // Worked values: 8-bit is unsigned, so 0x00, 0x80 and 0xff give (b - 128) / 128 = -1, 0 and
    // 127/128. 16-bit -32768 and 16384 divided by 32768 give -1 and 0.5. The 24-bit little-endian
    // bytes ff ff 7f are 8388607 and 00 00 80 is -8388608, each over 8388608. Float samples pass
    // unchanged, so -2.0 is not clamped. The truncated case keeps 3 data bytes: one whole sample
    // (8192 / 32768 = 0.25) and a lone byte that is dropped.
    Case const cases[] = {
        {"8-bit",
         test::wav_bytes(1, 8, 1, 8000, std::string("\x00\x80\xff", 3)),
         SampleFormat::U8,
         1,
         {-1.0f, 0.0f, 127.0f / 128.0f}},
        {"16-bit stereo",
         test::wav_bytes(1, 16, 2, 44100, test::pcm16_bytes({-32768, 16384})),
         SampleFormat::I16,
         2,
         {-1.0f, 0.5f}},
        {"24-bit",
         test::wav_bytes(1, 24, 1, 48000, std::string("\xff\xff\x7f\x00\x00\x80", 6)),
         SampleFormat::I24,
         1,
         {8388607.0f / 8388608.0f, -1.0f}},
        {"32-bit",
         test::wav_bytes(1, 32, 1, 48000, std::string(reinterpret_cast<char const*>(i32), 8)),
         SampleFormat::I32,
         1,
         {-1.0f, 0.5f}},
        {"float",
         test::wav_bytes(3, 32, 1, 16000, std::string(reinterpret_cast<char const*>(f32), 8)),
         SampleFormat::F32,
         1,
         {0.5f, -2.0f}},
        {"double",
         test::wav_bytes(3, 64, 1, 16000, std::string(reinterpret_cast<char const*>(f64), 16)),
         SampleFormat::F64,
         1,
         {-0.25f, 1.5f}},
        {"extensible 16-bit",
         test::wav_bytes(0xFFFE, 16, 1, 16000, test::pcm16_bytes({8192}), 1),
         SampleFormat::I16,
         1,
         {0.25f}},
        {"a data chunk shorter than its header says",
         test::wav_bytes(1, 16, 1, 16000, test::pcm16_bytes({8192, 8192})).substr(0, 44 + 3),
         SampleFormat::I16,
         1,
         {0.25f}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto audio = parse_wav(c.bytes);
        // The error text is printed so a failing case shows why it was refused.
        ASSERT_TRUE(audio.has_value()) << audio.error().text;
        EXPECT_EQ(audio->format, c.format);
        EXPECT_EQ(audio->channels, c.channels);
        EXPECT_EQ(wav_samples_as_float(*audio), c.samples);
    }
}

TEST(WavFile, ReadingInPiecesGivesTheSameSamples) {
    test::TempDir root;
    std::vector<std::int16_t> values;
    // 1001 samples read 64 at a time are 15 full pieces (960) and a last piece of 41; the values
    // run from -15000 to 15000, inside the int16 range.
    for (int index = 0; index < 1001; ++index)
        values.push_back(static_cast<std::int16_t>(index * 31 - 15000));
    test::write_text_file(root / "a.wav", test::wav_bytes(1, 16, 1, 16000, test::pcm16_bytes(values)));
    auto whole = read_wav_file(root / "a.wav");
    ASSERT_TRUE(whole.has_value());
    auto reader = WavFileReader::open(root / "a.wav");
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(reader->format().sample_rate, 16000u);
    // The reader's format carries no sample data; samples come only from read_floats.
    EXPECT_TRUE(reader->format().data.empty());
    std::vector<float> pieces;
    std::vector<float> piece(64);
    for (;;) {
        auto got = reader->read_floats(piece);
        ASSERT_TRUE(got.has_value());
        // read_floats returns how many samples it wrote, and 0 at the end of the file.
        if (*got == 0)
            break;
        pieces.insert(pieces.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(*got));
    }
    EXPECT_EQ(pieces, wav_samples_as_float(*whole));
    EXPECT_FALSE(WavFileReader::open(root / "missing.wav").has_value());
}

TEST(WavFile, SkipsOtherChunksAndPadding) {
    // At offset 36 the 12-byte RIFF header and the 24-byte format chunk have ended.
    auto plain = test::wav_bytes(1, 16, 1, 16000, test::pcm16_bytes({100, 200}));
    // A "LIST" chunk of odd length (padded to even) between the format and data chunks.
    auto with_list = plain.substr(0, 36) +
                     std::string("LIST\x03\x00\x00\x00"
                                 "abc"
                                 "\x00",
                                 12) +
                     plain.substr(36);
    auto audio = parse_wav(with_list);
    ASSERT_TRUE(audio.has_value()) << audio.error().text;
    EXPECT_EQ(wav_sample_count(*audio), 2u);
}

TEST(WavFile, RefusesWhatItCannotRead) {
    auto good = test::wav_bytes(1, 16, 1, 16000, test::pcm16_bytes({1}));
    struct Case {
        std::string_view what;
        std::string bytes;
        std::string_view why;
    };
    // Ten bytes are short of the 12-byte RIFF header; 36 bytes end after the format chunk;
    // removing bytes 12 to 36 drops the format chunk and leaves the data chunk first, which is
    // reported as an ordering fault rather than a missing format.
    Case const cases[] = {
        {"ten bytes", good.substr(0, 10), "not a WAV file: no RIFF/WAVE header"},
        {"no data chunk", good.substr(0, 36), "not a WAV file: no data chunk"},
        {"data before format", good.substr(0, 12) + good.substr(36),
         "not a WAV file: the data chunk comes before the format chunk"},
        {"only a header", good.substr(0, 12), "not a WAV file: no format chunk"},
        {"12-bit", test::wav_bytes(1, 12, 1, 16000, "ab"),
         "not a WAV file: format 1 with 12 bits per sample is not supported"},
        {"A-law", test::wav_bytes(6, 8, 1, 8000, "ab"),
         "not a WAV file: format 6 with 8 bits per sample is not supported"},
        {"no channels", test::wav_bytes(1, 16, 0, 16000, "ab"), "not a WAV file: no channels or no sample rate"},
        {"no rate", test::wav_bytes(1, 16, 1, 0, "ab"), "not a WAV file: no channels or no sample rate"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto audio = parse_wav(c.bytes);
        ASSERT_FALSE(audio.has_value());
        EXPECT_EQ(audio.error().kind, core::ErrorKind::InvalidInput);
        EXPECT_EQ(audio.error().text, c.why);
    }
    // A file that cannot be read is Io, unlike the malformed contents above, which are
    // InvalidInput.
    EXPECT_EQ(read_wav_file("/nonexistent/clip.wav").error().kind, core::ErrorKind::Io);
}

} // namespace
} // namespace quelvarn::platform
