#pragma once
// The microphone side of a recording: opening the default input, the data callbacks that fill the
// recording buffer and raise the level meter, and the thread that owns the stream.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include <core/channel.h>
#include <core/poisonable_mutex.h>
#include <platform/audio_input.h>
#include <voice/recorder.h>

namespace quelvarn::voice {

// The largest absolute sample since the last read, shared without a lock between the audio
// callback (raise) and the level read (take).
class LevelMeter {
public:
    static constexpr std::uint32_t kNothingNew = 0xFFFFFFFF;

    void raise(float block_peak);
    // The peak since the previous read, or the previous value when no block arrived meanwhile.
    // Only one thread at a time may read (the recorder's slot lock sees to it).
    float take();

private:
    std::atomic<std::uint32_t> m_peak{kNothingNew};
    float m_last = 0.0f;
};

// max(20·log10(value), -120), or -120 for 0 and below.
float level_dbfs(float value);
// The largest absolute value (a NaN never wins), at most the largest finite float.
float block_peak(std::span<float const> samples);

// The device's samples as delivered (all channels), kept up to 600 seconds.
struct RecordingBuffer {
    core::PoisonableMutex<std::vector<float>> samples;
    std::size_t limit = 0;

    void append(std::span<float const> block);
};

struct MicrophoneInput {
    std::unique_ptr<platform::InputStream> stream;
    std::shared_ptr<RecordingBuffer> buffer;
    std::uint32_t source_rate = 0;
    std::uint16_t source_channels = 0;
};

[[nodiscard]] VoiceResult<MicrophoneInput> open_default_input(platform::AudioHost& host,
                                                              std::shared_ptr<LevelMeter> meter);

enum class RecordingCommand : std::uint8_t { Stop = 0, Cancel = 1 };
struct Opened {};

void run_microphone_thread(std::shared_ptr<platform::AudioHost> host,
                           core::Sender<std::variant<Opened, VoiceError>> handshake,
                           core::Receiver<RecordingCommand> commands, core::Sender<VoiceResult<Clip>> reply,
                           std::shared_ptr<LevelMeter> meter);

} // namespace quelvarn::voice
