#include <voice/recorder.h>

#include <thread>

#include <fmt/format.h>

#include <core/log.h>
#include <core/thread.h>

#include "microphone.h"

namespace quelvarn::voice {

struct ActiveRecording {
    Sender<RecordingCommand> commands;
    Receiver<VoiceResult<Clip>> reply;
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

Recorder::Recorder(std::filesystem::path speech_dir, std::shared_ptr<platform::AudioHost> audio_host)
    : m_speech_dir(std::move(speech_dir))
    , m_audio_host(std::move(audio_host)) {}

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

    auto [handshake_sender, handshake] = make_channel<std::variant<Opened, VoiceError>>();
    auto [commands, command_receiver] = make_channel<RecordingCommand>();
    auto [reply_sender, reply] = make_channel<VoiceResult<Clip>>();
    auto meter = std::make_shared<LevelMeter>();
    // std::function needs a copyable body: the thread's channel ends travel in one shared bundle.
    struct ThreadEnds {
        Sender<std::variant<Opened, VoiceError>> handshake;
        Receiver<RecordingCommand> commands;
        Sender<VoiceResult<Clip>> reply;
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
    return m_jobs.start("", std::move(job));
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

VoiceResult<Clip> clip_from_recording(std::vector<float> samples, std::uint32_t source_rate,
                                      std::uint16_t source_channels) {
    auto const n = samples.size();
    if (n == 0 || source_rate == 0 || source_channels == 0 || n < source_channels)
        return voice_fail(VoiceError::of(VoiceReason::NothingRecorded));
    auto const frames = n / source_channels;
    std::vector<float> mono;
    if (source_channels == 1) {
        mono = std::move(samples); // -0.0 + x is x and x / 1 is x: nothing to compute
    } else {
        mono.resize(frames);
        auto const divisor = static_cast<float>(source_channels);
        for (std::size_t frame = 0; frame < frames; ++frame) {
            float sum = -0.0f;
            float const* first = samples.data() + frame * source_channels;
            for (std::size_t channel = 0; channel < source_channels; ++channel)
                sum += first[channel];
            mono[frame] = sum / divisor;
        }
        std::vector<float>().swap(samples);
    }

    Clip clip;
    if (source_rate == kClipRate) {
        clip = std::move(mono);
    } else {
        auto const count = static_cast<std::uint64_t>(frames) * kClipRate / source_rate;
        clip.resize(count);
        for (std::uint64_t j = 0; j < count; ++j) {
            double const position = static_cast<double>(j * source_rate) / 16000.0;
            auto const i0 = static_cast<std::size_t>(position);
            auto const i1 = std::min(i0 + 1, frames - 1);
            auto const f = static_cast<float>(position - static_cast<double>(i0));
            clip[j] = (1.0f - f) * mono[i0] + mono[i1] * f;
        }
    }
    if (clip.size() < kClipRate / 4)
        return voice_fail(VoiceError::of(VoiceReason::NothingRecorded));
    return clip;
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
