#pragma once
// A scriptable audio host for tests: a default device or none, failures at each step, any format,
// rate and channel count, and blocks pushed by the test on demand or played paced in real time.
// The test thread pushes; the code under test opens and closes streams on its own thread.

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <platform/audio_input.h>

namespace quelvarn::test {

struct FakeAudioScript {
    bool has_device = true;
    std::string name = "Fake Microphone";
    std::optional<std::string> host_error;   // the host cannot start
    std::optional<std::string> name_error;   // the device's name cannot be read
    std::optional<std::string> config_error; // its default configuration cannot be read
    std::optional<std::string> build_error;
    std::optional<std::string> start_error;
    platform::StreamConfig config{2, 48000, platform::SampleFormat::F32};
    // When set, a started stream plays these bytes paced in real time (then silence) by itself.
    std::optional<std::string> paced_samples;
    std::chrono::milliseconds paced_block{20};
};

// One channel at 16 kHz, the format the speech model takes.
inline FakeAudioScript mono_16k() {
    FakeAudioScript script;
    script.config = {1, 16000, platform::SampleFormat::F32};
    return script;
}

class FakeAudioHost final : public platform::AudioHost {
public:
    explicit FakeAudioHost(FakeAudioScript script = {});
    ~FakeAudioHost() override;

    std::string_view name() const override { return "Fake"; }
    core::Result<std::unique_ptr<platform::InputDevice>> default_input() override;

    // Delivers one block through the running stream's data callback on the calling thread; false when
    // no stream runs.
    bool push_bytes(std::string const& bytes);
    template <typename T> bool push(std::vector<T> const& samples) {
        std::string bytes(samples.size() * sizeof(T), '\0');
        std::memcpy(bytes.data(), samples.data(), bytes.size());
        return push_bytes(bytes);
    }
    // Reports a stream error through the running stream's error callback.
    bool report_error(std::string const& error);

    bool stream_running();
    int streams_opened();
    int streams_closed();
    // Bytes the paced playback has handed to the stream's data callback so far.
    std::size_t paced_bytes_played();

    struct State;

private:
    std::shared_ptr<State> m_state;
};

// Interleaved float samples as bytes, for paced playback.
std::string float_bytes(std::vector<float> const& samples);

} // namespace quelvarn::test
