/*
 * Supplies an audio host that plays a WAV file as if it came from an input device. default_input
 * reads the whole file on each call and wraps it in a device. build_stream accepts only the file's
 * own format and gives the samples to a BlockPlayer, which passes them to the data callback in
 * blocks of kBlock. default_audio_host picks this host when the build defines QUELVARN_TEST_AUDIO
 * and QUELVARN_TEST_AUDIO_WAV names a file; otherwise it picks the PortAudio host.
 */
#include <platform/recorded_audio_host.h>

#include <cstdlib>

#include <fmt/format.h>

#include <platform/wav_file.h>

namespace quelvarn::platform {

namespace {

// Length of audio in each block the player hands to the data callback.
constexpr std::chrono::milliseconds kBlock{20};

class RecordedStream final : public InputStream {
public:
    RecordedStream(StreamConfig config, std::string samples, DataCallback on_data)
        : m_player(config, std::move(samples), kBlock)
        , m_on_data(std::move(on_data)) {}
    core::Status start() override { return m_player.start(m_on_data); }
    // Stops the player. The error callback is never stored, so this stream reports no errors.
    void close() override { m_player.stop(); }

private:
    BlockPlayer m_player;
    DataCallback m_on_data;
};

class RecordedDevice final : public InputDevice {
public:
    RecordedDevice(std::string name, WavAudio audio)
        : m_name(std::move(name))
        , m_audio(std::move(audio)) {}

    core::Result<std::string> name() override { return m_name; }
    core::Result<StreamConfig> default_config() override {
        return StreamConfig{m_audio.channels, m_audio.sample_rate, m_audio.format};
    }
    core::Result<std::unique_ptr<InputStream>> build_stream(StreamConfig const& config, DataCallback on_data,
                                                            ErrorCallback) override {
        if (config != StreamConfig{m_audio.channels, m_audio.sample_rate, m_audio.format})
            return core::fail(core::CoreError::runtime("the recorded input plays only its own format"));
        // The samples are passed by value, so the device keeps its copy and every stream it builds
        // plays from the start of its own copy.
        return std::unique_ptr<InputStream>(std::make_unique<RecordedStream>(config, m_audio.data, std::move(on_data)));
    }

private:
    std::string m_name;
    WavAudio m_audio;
};

class RecordedHost final : public AudioHost {
public:
    explicit RecordedHost(std::filesystem::path wav)
        : m_wav(std::move(wav)) {}
    std::string_view name() const override { return "recorded input"; }
    core::Result<std::unique_ptr<InputDevice>> default_input() override {
        // The file is read on every call, so a file changed between calls is picked up by the next
        // device.
        auto audio = TRY(read_wav_file(m_wav));
        auto name = fmt::format("recorded input ({})", m_wav.filename().string());
        return std::unique_ptr<InputDevice>(std::make_unique<RecordedDevice>(std::move(name), std::move(audio)));
    }

private:
    std::filesystem::path m_wav;
};

} // namespace

std::shared_ptr<AudioHost> recorded_audio_host(std::filesystem::path wav) {
    return std::make_shared<RecordedHost>(std::move(wav));
}

std::shared_ptr<AudioHost> default_audio_host() {
#ifdef QUELVARN_TEST_AUDIO
    // An empty variable counts as unset.
    if (char const* wav = std::getenv("QUELVARN_TEST_AUDIO_WAV"); wav && *wav)
        return recorded_audio_host(wav);
#endif
    return portaudio_host();
}

} // namespace quelvarn::platform
