#pragma once
// Audio input behind one small interface: the PortAudio layer in the program, stand-ins in tests.
// A host, its devices and their streams are used by one thread at a time (the microphone thread);
// the data and error callbacks run on the audio library's own thread until close() returns.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <core/error.h>

namespace quelvarn::platform {

enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I8", "I16", …, "F64".
std::string_view sample_format_name(SampleFormat format);
// Bytes of one sample (I24 is packed in three bytes).
std::size_t sample_format_bytes(SampleFormat format);

struct StreamConfig {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    SampleFormat format = SampleFormat::F32;

    bool operator==(StreamConfig const&) const = default;
};

// One delivered block: interleaved samples in the stream's format, in the machine's byte order.
using DataCallback = std::function<void(std::span<std::byte const> block)>;
// A failure the stream reports while it runs (the library's text); the stream goes on.
using ErrorCallback = std::function<void(std::string const& error)>;

class InputStream {
public:
    virtual ~InputStream() = default; // closes the stream
    [[nodiscard]] virtual core::Status start() = 0;
    // Stops the stream; once it returns no callback runs any more. Safe to call twice.
    virtual void close() = 0;
};

// Failures carry the audio library's own text (kind Runtime); callers classify it.
class InputDevice {
public:
    virtual ~InputDevice() = default;
    [[nodiscard]] virtual core::Result<std::string> name() = 0;
    [[nodiscard]] virtual core::Result<StreamConfig> default_config() = 0;
    [[nodiscard]] virtual core::Result<std::unique_ptr<InputStream>>
    build_stream(StreamConfig const& config, DataCallback on_data, ErrorCallback on_error) = 0;
};

class AudioHost {
public:
    virtual ~AudioHost() = default;
    virtual std::string_view name() const = 0;
    // Null when the host has no default input device; a failure when the audio library cannot start.
    [[nodiscard]] virtual core::Result<std::unique_ptr<InputDevice>> default_input() = 0;
};

// The system's host: ALSA through PortAudio, loaded with dlopen on first use so that processes that
// never record do not pay for loading the audio libraries.
std::shared_ptr<AudioHost> portaudio_host();

} // namespace quelvarn::platform
