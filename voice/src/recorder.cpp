#include <voice/recorder.h>

#include <algorithm>
#include <cstdint>
#include <thread>

#include <fmt/format.h>

#include <core/log.h>
#include <core/thread.h>

#include "microphone.h"

namespace quelvarn::voice {

struct ActiveRecording {
    core::Sender<RecordingCommand> commands;
    core::Receiver<VoiceResult<Clip>> reply;
    core::Thread thread;
    std::shared_ptr<LevelMeter> meter;
};

namespace {

VoiceError unusable_recorder() {
    return VoiceError::audio("the recorder was left in an unusable state");
}

void raise_flag(core::PoisonableMutex<CancelFlag>& slot) {
    if (auto guard = slot.lock(); guard && **guard)
        (**guard)->store(true, std::memory_order_release);
}

} // namespace

Recorder::Recorder(std::filesystem::path speech_dir, std::shared_ptr<platform::AudioHost> audio_host,
                   SpeechProbe speech_probe)
    : m_speech_dir(std::move(speech_dir))
    , m_audio_host(std::move(audio_host))
    , m_speech_probe(std::move(speech_probe)) {}

Recorder::~Recorder() {
    cancel_recording();
}

VoiceOutcome Recorder::start_recording() {
    // Held until the microphone is open, so a second start waits and then finds the recording busy.
    auto slot = m_recording.lock();
    if (!slot)
        return voice_fail(unusable_recorder());
    if (**slot)
        return voice_fail(VoiceError::wrong_state("already recording"));

    auto [handshake_sender, handshake] = core::make_channel<std::variant<Opened, VoiceError>>();
    auto [commands, command_receiver] = core::make_channel<RecordingCommand>();
    auto [reply_sender, reply] = core::make_channel<VoiceResult<Clip>>();
    auto meter = std::make_shared<LevelMeter>();
    // std::function needs a copyable body: the thread's channel ends travel in one shared bundle.
    struct ThreadEnds {
        core::Sender<std::variant<Opened, VoiceError>> handshake;
        core::Receiver<RecordingCommand> commands;
        core::Sender<VoiceResult<Clip>> reply;
    };
    auto ends = std::make_shared<ThreadEnds>(
        ThreadEnds{std::move(handshake_sender), std::move(command_receiver), std::move(reply_sender)});
    auto thread = core::spawn_named("quelvarn-microphone", [host = m_audio_host, ends, meter]() mutable {
        run_microphone_thread(std::move(host), std::move(ends->handshake), std::move(ends->commands),
                              std::move(ends->reply), std::move(meter));
    });
    if (!thread)
        return voice_fail(VoiceError::audio(fmt::format("cannot start the recording thread: {}", thread.error().text)));

    auto answer = handshake.receive();
    if (!answer || std::holds_alternative<VoiceError>(*answer)) {
        thread->join();
        if (!answer)
            return voice_fail(VoiceError::audio("the recording thread stopped before it opened the microphone"));
        return voice_fail(std::get<VoiceError>(std::move(*answer)));
    }
    **slot = std::make_unique<ActiveRecording>(
        ActiveRecording{std::move(commands), std::move(reply), std::move(*thread), std::move(meter)});
    return {};
}

VoiceResult<Clip> Recorder::stop_recording() {
    std::unique_ptr<ActiveRecording> active;
    {
        auto slot = m_recording.lock();
        if (!slot)
            return voice_fail(unusable_recorder());
        active = std::move(**slot);
    }
    if (!active)
        return voice_fail(VoiceError::wrong_state("not recording"));
    VoiceResult<Clip> result = voice_fail(VoiceError::audio("the recording was lost"));
    if (!active->commands.send(RecordingCommand::Stop)) {
        result = voice_fail(VoiceError::audio("the recording thread is gone"));
    } else if (auto reply = active->reply.receive()) {
        result = std::move(*reply);
    }
    active->thread.join();
    return result;
}

void Recorder::cancel_recording() {
    if (auto slot = m_recording.lock(); slot && **slot) {
        auto active = std::move(**slot);
        active->commands.send(RecordingCommand::Cancel);
        (void)active->reply.receive();
        active->thread.join();
        core::log_info("quelvarn_voice", "recording cancelled; the audio was discarded");
    }
    raise_flag(m_transcription);
    raise_flag(m_speech_download);
}

std::optional<float> Recorder::current_level_dbfs() {
    auto slot = m_recording.lock();
    if (!slot || !**slot)
        return std::nullopt;
    return level_dbfs((**slot)->meter->take());
}

bool Recorder::is_recording() {
    auto slot = m_recording.lock();
    return slot && **slot;
}

CancelFlag Recorder::begin_transcription() {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    if (auto slot = m_transcription.lock())
        **slot = flag;
    m_transcribing.store(true, std::memory_order_release);
    return flag;
}

void Recorder::end_transcription() {
    m_transcribing.store(false, std::memory_order_release);
    if (auto slot = m_transcription.lock())
        (**slot).reset();
}

core::Result<CancelFlag> Recorder::register_speech_download() {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto slot = m_speech_download.lock();
    if (!slot)
        return core::fail(core::CoreError::runtime("download registry"));
    if (**slot)
        return core::fail(core::CoreError::invalid_input("a speech model is already downloading"));
    **slot = flag;
    return flag;
}

void Recorder::cancel_speech_download() {
    raise_flag(m_speech_download);
}

void Recorder::finish_speech_download() {
    if (auto slot = m_speech_download.lock())
        (**slot).reset();
}

core::Status Recorder::start_job(std::function<void()> job) {
    std::lock_guard lock(m_job_start);
    if (m_jobs_stopped)
        return core::fail(core::CoreError::runtime("the application is closing"));
    return m_jobs.start("", std::move(job));
}

void Recorder::stop_jobs() {
    {
        std::lock_guard lock(m_job_start);
        m_jobs_stopped = true;
    }
    raise_flag(m_speech_download);
    m_jobs.join_all();
}

std::optional<SpeechBackend> Recorder::backend() {
    return *m_backend.lock_ignoring_poison();
}

SpeechBackend Recorder::remember_backend(SpeechBackend found) {
    auto cell = m_backend.lock_ignoring_poison();
    if (!*cell)
        *cell = std::move(found);
    return **cell;
}

namespace {

// Frame `frame` mixed to mono: its samples summed in channel order from -0.0 and divided by the
// channel count, in float. `Channels` is that count when known at compile time (0 otherwise), so a
// division by 2 compiles to the multiplication by 0.5 it equals.
template <std::size_t Channels> float mono_frame(float const* samples, std::size_t channels, std::size_t frame) {
    if constexpr (Channels == 1) {
        return samples[frame]; // -0.0 + x is x and x / 1 is x
    } else {
        std::size_t const count = Channels == 0 ? channels : Channels;
        float const* first = samples + frame * count;
        float sum = -0.0f;
        for (std::size_t channel = 0; channel < count; ++channel)
            sum += first[channel];
        return sum / static_cast<float>(count);
    }
}

// Linear interpolation between two neighbouring frames; one expression for every path, so they agree
// to the bit.
float between(float before, float after, float fraction) {
    return (1.0f - fraction) * before + after * fraction;
}

// Mixes and resamples in one pass, reading each needed frame straight from the interleaved samples.
// `out` may be `samples` itself when the rate is 16000 Hz or more: output j is written after every
// read at or before it, and later outputs only read further on.
template <std::size_t Channels>
void mix_and_resample(float const* samples, std::size_t channels, std::size_t frames, std::uint32_t rate, float* out,
                      std::size_t count) {
    auto mono = [&](std::size_t frame) { return mono_frame<Channels>(samples, channels, frame); };
    if (rate == kClipRate) {
        for (std::size_t j = 0; j < count; ++j)
            out[j] = mono(j);
        return;
    }
    auto const last = frames - 1;
    // With a whole-number ratio every position j * rate / 16000.0 is the exact integer j * step and
    // its fraction 0, as long as j * rate stays exact in a double: the same values without a division.
    if (rate % kClipRate == 0 && static_cast<double>(count) * rate < 0x1p53) {
        std::size_t const step = rate / kClipRate;
        for (std::size_t j = 0; j < count; ++j) {
            auto const i0 = j * step;
            out[j] = between(mono(i0), mono(std::min(i0 + 1, last)), 0.0f);
        }
        return;
    }
    for (std::uint64_t j = 0; j < count; ++j) {
        double const position = static_cast<double>(j * rate) / 16000.0;
        auto const i0 = static_cast<std::size_t>(position);
        auto const f = static_cast<float>(position - static_cast<double>(i0));
        out[j] = between(mono(i0), mono(std::min(i0 + 1, last)), f);
    }
}

} // namespace

VoiceResult<Clip> clip_from_recording(std::vector<float> samples, std::uint32_t source_rate,
                                      std::uint16_t source_channels) {
    auto const n = samples.size();
    if (n == 0 || source_rate == 0 || source_channels == 0 || n < source_channels)
        return voice_fail(VoiceError::of(VoiceReason::NothingRecorded));
    auto const frames = n / source_channels;
    auto const count =
        source_rate == kClipRate ? frames : static_cast<std::size_t>(std::uint64_t{frames} * kClipRate / source_rate);
    if (count < kClipRate / 4)
        return voice_fail(VoiceError::of(VoiceReason::NothingRecorded));
    if (source_rate == kClipRate && source_channels == 1) {
        Clip clip = std::move(samples);
        return clip;
    }

    // At 16000 Hz or more the clip is built inside the recording's own buffer: at 600 s of 48 kHz
    // stereo, fresh buffers would cost more in page faults than the arithmetic does.
    Clip separate;
    bool const in_place = source_rate >= kClipRate;
    if (!in_place)
        separate.resize(count);
    float* out = in_place ? samples.data() : separate.data();
    switch (source_channels) {
    case 1:
        mix_and_resample<1>(samples.data(), 1, frames, source_rate, out, count);
        break;
    case 2:
        mix_and_resample<2>(samples.data(), 2, frames, source_rate, out, count);
        break;
    default:
        mix_and_resample<0>(samples.data(), source_channels, frames, source_rate, out, count);
        break;
    }
    if (in_place) {
        samples.resize(count);
        separate = std::move(samples);
    }
    return separate;
}

InputDeviceReport list_input_devices(platform::AudioHost& host) {
    InputDeviceReport report;
    report.host = std::string(host.name());
    report.note = "on Linux only the default input device is listed";
    auto device = host.default_input();
    if (!device) {
        report.failure = device.error().text;
        return report;
    }
    if (!*device)
        return report;
    auto name = (*device)->name();
    std::string device_name = name ? *name : "(unnamed)";
    std::string description;
    if (auto config = (*device)->default_config())
        description = fmt::format("{} channel(s), {} Hz, {}", config->channels, config->sample_rate,
                                  platform::sample_format_name(config->format));
    else
        description = fmt::format("format unknown: {}", config.error().text);
    report.devices.push_back(device_name);
    report.default_device = std::pair(std::move(device_name), std::move(description));
    return report;
}

} // namespace quelvarn::voice
