// Writes seed inputs for the WAV fuzz target into the folder given as the only argument.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <test_support/audio_fixtures.h>

using quelvarn::test::wav_bytes;

// Exits 2 on a wrong argument count and 1 when the folder cannot be made.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: wav_fuzz_corpus FOLDER\n");
        return 2;
    }
    std::filesystem::path folder = argv[1];
    std::error_code error;
    // With an error code, a failure is reported here instead of thrown; a folder that already
    // exists is no error.
    std::filesystem::create_directories(folder, error);
    if (error) {
        std::fprintf(stderr, "cannot create %s\n", folder.c_str());
        return 1;
    }
    // 48 bytes is a multiple of every frame size below (1, 2, 3, 4 and 8 bytes), so each seed
    // holds whole frames.
    std::string const data(48, '\x40');
    std::vector<std::pair<std::string, std::string>> seeds{
        {"u8", wav_bytes(1, 8, 1, 8000, data)},
        {"i16-stereo", wav_bytes(1, 16, 2, 16000, data)},
        {"i24", wav_bytes(1, 24, 1, 48000, data)},
        {"i32", wav_bytes(1, 32, 2, 44100, data)},
        {"f32", wav_bytes(3, 32, 1, 16000, data)},
        {"f64", wav_bytes(3, 64, 1, 16000, data)},
        {"extensible", wav_bytes(0xFFFE, 16, 1, 16000, data, 1)},
    };
    for (auto const& [name, bytes] : seeds) {
        // An existing seed of the same name is overwritten.
        std::ofstream out(folder / (name + ".wav"), std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    return 0;
}
