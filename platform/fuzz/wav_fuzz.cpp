// Feeds arbitrary bytes to the WAV reader, both from memory and as a file, and converts what it accepts.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <platform/wav_file.h>

namespace {

// One in-memory file, rewritten for each input; the reader opens it by path like a clip.
int input_file() {
    static int const fd = memfd_create("wav-fuzz-input", MFD_CLOEXEC);
    return fd;
}

void convert(quelvarn::core::Result<quelvarn::platform::WavAudio> const& audio) {
    if (!audio)
        return;
    auto samples = quelvarn::platform::wav_samples_as_float(*audio);
    volatile std::size_t sink = samples.size();
    (void)sink;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<char const*>(data), size);
    auto from_memory = quelvarn::platform::parse_wav(bytes);
    convert(from_memory);
    int fd = input_file();
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        __builtin_trap();
    auto from_file = quelvarn::platform::read_wav_file("/proc/self/fd/" + std::to_string(fd));
    // Both ways of reading must agree.
    if (from_memory.has_value() != from_file.has_value() || (from_memory && from_memory->data != from_file->data))
        __builtin_trap();
    convert(from_file);
    // Reading in pieces gives the same samples, bit for bit.
    if (from_file) {
        auto reader = quelvarn::platform::WavFileReader::open("/proc/self/fd/" + std::to_string(fd));
        if (!reader)
            __builtin_trap();
        auto whole = quelvarn::platform::wav_samples_as_float(*from_file);
        std::vector<float> pieces;
        float piece[5];
        for (;;) {
            auto got = reader->read_floats(piece);
            if (!got)
                __builtin_trap();
            if (*got == 0)
                break;
            pieces.insert(pieces.end(), piece, piece + *got);
        }
        if (pieces.size() != whole.size() ||
            (!whole.empty() && std::memcmp(pieces.data(), whole.data(), whole.size() * sizeof(float)) != 0))
            __builtin_trap();
    }
    return 0;
}
