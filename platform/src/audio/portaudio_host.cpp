// The ALSA host through PortAudio: the default input device, always read as 32-bit floats at the
// device's default rate.

#include <algorithm>
#include <atomic>
#include <cmath>

#include <platform/audio_input.h>

#include "portaudio_library.h"

namespace quelvarn::platform {

namespace {

using portaudio::Session;

// Wraps a PortAudio error code as a runtime CoreError whose text comes from Library::describe,
// which adds the host's own message for an unanticipated host error.
core::CoreError library_error(Session const& session, PaError error) {
    return core::CoreError::runtime(session.api().describe(error));
}

// Owns one PortAudio input stream. PortAudio's callback thread calls on_block and on_finished with
// this object as the user pointer, so the object must stay alive until the stream is closed.
class PortAudioStream final : public InputStream {
public:
    PortAudioStream(std::shared_ptr<Session> session, std::size_t channels, DataCallback on_data,
                    ErrorCallback on_error)
        : m_session(std::move(session))
        , m_channels(channels)
        , m_on_data(std::move(on_data))
        , m_on_error(std::move(on_error)) {}
    // Closing here stops PortAudio's callbacks before the members they use are destroyed.
    ~PortAudioStream() override { close(); }

    // Called once before start. On failure m_stream is reset to null, so close and the destructor
    // do nothing. The finished callback is registered only after a successful open.
    core::Status open(PaStreamParameters const& input, double rate) {
        auto const& api = m_session->api();
        auto hold = api.lock();
        PaError error = api.open_stream(&m_stream, &input, nullptr, rate, paFramesPerBufferUnspecified, paNoFlag,
                                        &PortAudioStream::on_block, this);
        if (error != paNoError) {
            m_stream = nullptr;
            return core::fail(library_error(*m_session, error));
        }
        api.set_finished_callback(m_stream, &PortAudioStream::on_finished);
        return {};
    }

    core::Status start() override {
        auto const& api = m_session->api();
        auto hold = api.lock();
        if (PaError error = api.start_stream(m_stream); error != paNoError)
            return core::fail(library_error(*m_session, error));
        return {};
    }

    // Repeated calls are harmless: after the first close, or after a failed open, m_stream is null
    // and the method returns at once.
    void close() override {
        if (!m_stream)
            return;
        auto const& api = m_session->api();
        auto hold = api.lock();
        // Set before the abort, because PortAudio also runs the finished callback when a stream is
        // aborted; the flag lets on_finished tell this deliberate stop from a device failure.
        m_closing.store(true, std::memory_order_release);
        // Both wait until the callback thread has left the callback for good.
        api.abort_stream(m_stream);
        api.close_stream(m_stream);
        // Cleared so a later close or the destructor skips the stream that is already closed.
        m_stream = nullptr;
    }

private:
    // Runs on PortAudio's callback thread. Samples are interleaved paFloat32, so a block is frames
    // × channels × 4 bytes: 256 stereo frames give 2048 bytes to m_on_data. Returning paContinue
    // keeps the stream running.
    static int on_block(void const* input, void*, unsigned long frames, PaStreamCallbackTimeInfo const*,
                        PaStreamCallbackFlags, void* self_raw) {
        auto* self = static_cast<PortAudioStream*>(self_raw);
        if (input && frames > 0) {
            auto const bytes = frames * self->m_channels * sizeof(float);
            self->m_on_data(std::span(static_cast<std::byte const*>(input), bytes));
        }
        return paContinue;
    }

    // The stream ends on its own only when the device failed (for example it was unplugged).
    static void on_finished(void* self_raw) {
        auto* self = static_cast<PortAudioStream*>(self_raw);
        // The acquire load pairs with the release store in close, so a stop that close started is
        // never reported to m_on_error.
        if (!self->m_closing.load(std::memory_order_acquire) && self->m_on_error)
            self->m_on_error("the input stream stopped");
    }

    std::shared_ptr<Session> m_session;
    std::size_t m_channels;
    DataCallback m_on_data;
    ErrorCallback m_on_error;
    PaStream* m_stream = nullptr;
    // Written by close on the caller's thread and read by on_finished on PortAudio's thread, hence
    // atomic.
    std::atomic<bool> m_closing{false};
};

// Holds only the shared session and a device index; each query looks the device info up again
// under the library lock.
class PortAudioDevice final : public InputDevice {
public:
    PortAudioDevice(std::shared_ptr<Session> session, PaDeviceIndex index)
        : m_session(std::move(session))
        , m_index(index) {}

    core::Result<std::string> name() override {
        auto hold = m_session->api().lock();
        PaDeviceInfo const* info = m_session->api().device_info(m_index);
        if (!info || !info->name)
            return core::fail(core::CoreError::runtime("the device has no name"));
        return std::string(info->name);
    }

    // Rejects a device PortAudio no longer knows, one with no input channels, and a default rate
    // outside [1, 2^32). NaN fails the comparison too, so the rounding to std::uint32_t below
    // cannot overflow.
    core::Result<StreamConfig> default_config() override {
        auto hold = m_session->api().lock();
        PaDeviceInfo const* info = m_session->api().device_info(m_index);
        if (!info)
            return core::fail(library_error(*m_session, paInvalidDevice));
        if (info->maxInputChannels < 1)
            return core::fail(library_error(*m_session, paInvalidChannelCount));
        if (!(info->defaultSampleRate >= 1.0 && info->defaultSampleRate < 4294967296.0))
            return core::fail(library_error(*m_session, paInvalidSampleRate));
        // The maximum is what the device allows, not what it prefers: ALSA's "default" offers 128
        // channels through plug and 32 through PulseAudio. Averaged over those, speech would vanish.
        auto channels = static_cast<std::uint16_t>(std::min(info->maxInputChannels, 2));
        // lround turns a rate such as 44099.6 into 44100.
        auto rate = static_cast<std::uint32_t>(std::lround(info->defaultSampleRate));
        // The format is always F32, the only format build_stream accepts.
        return StreamConfig{channels, rate, SampleFormat::F32};
    }

    core::Result<std::unique_ptr<InputStream>> build_stream(StreamConfig const& config, DataCallback on_data,
                                                            ErrorCallback on_error) override {
        // Anything but F32 with at least one channel fails with PortAudio's
        // unsupported-sample-format text.
        if (config.format != SampleFormat::F32 || config.channels == 0)
            return core::fail(library_error(*m_session, paSampleFormatNotSupported));
        PaStreamParameters input{};
        input.device = m_index;
        input.channelCount = config.channels;
        input.sampleFormat = paFloat32;
        {
            auto hold = m_session->api().lock();
            PaDeviceInfo const* info = m_session->api().device_info(m_index);
            // A device info that is gone leaves the suggested latency at 0.0 instead of failing
            // here.
            input.suggestedLatency = info ? info->defaultLowInputLatency : 0.0;
        }
        // The stream shares the session, so PortAudio stays initialised while the stream lives,
        // even after this device object is destroyed.
        auto stream =
            std::make_unique<PortAudioStream>(m_session, config.channels, std::move(on_data), std::move(on_error));
        // If open fails, the stream is destroyed on return; its m_stream is null, so its
        // destructor's close does nothing.
        TRY_VOID(stream->open(input, static_cast<double>(config.sample_rate)));
        return std::unique_ptr<InputStream>(std::move(stream));
    }

private:
    std::shared_ptr<Session> m_session;
    PaDeviceIndex m_index;
};

class PortAudioHost final : public AudioHost {
public:
    std::string_view name() const override { return "ALSA"; }

    // Returns an empty pointer, not an error, when PortAudio reports no default input device; the
    // session is released along with it.
    core::Result<std::unique_ptr<InputDevice>> default_input() override {
        // A fresh session per use, so that a microphone plugged in after the start is seen.
        auto session = TRY(Session::open());
        PaDeviceIndex index;
        {
            auto hold = session->api().lock();
            index = session->api().default_input_device();
        }
        if (index == paNoDevice)
            return std::unique_ptr<InputDevice>();
        return std::unique_ptr<InputDevice>(std::make_unique<PortAudioDevice>(std::move(session), index));
    }
};

} // namespace

std::shared_ptr<AudioHost> portaudio_host() {
    // One host per process, created on the first call; the function-local static makes that
    // creation thread-safe.
    static auto const host = std::make_shared<PortAudioHost>();
    return host;
}

} // namespace quelvarn::platform
