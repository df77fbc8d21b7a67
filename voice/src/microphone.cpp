/*
 * Records the default microphone into a shared buffer and meters its level, for one recording at a
 * time. open_default_input picks the device and its default config and checks the sample format.
 * It then sizes a RecordingBuffer and starts a stream whose Capture callback converts each block
 * to floats, raises the LevelMeter and appends to the buffer. run_microphone_thread owns that
 * stream: it reports opening through the handshake and waits for one command. It then closes the
 * stream and replies with either a Cancelled error or a clip built from the moved-out samples.
 */
#include "microphone.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include <fmt/format.h>

#include <core/log.h>
#include <core/text.h>

#include "log_targets.h"

namespace quelvarn::voice {

namespace {

// Seconds of audio the buffer keeps; the limit is rate × channels × this, so 48000 Hz stereo keeps
// at most 57,600,000 floats.
constexpr std::uint64_t kKeptSeconds = 600;

// Given to the stream as its error callback; it only logs, and does not stop the stream or tell
// the recording thread.
void on_stream_error(std::string const& error) {
    core::log_warn(kCaptureLog, "the microphone stream reported an error", {{"error", error}});
}

// Converts a delivered block to floats, then meters and stores it.
class Capture {
public:
    Capture(platform::SampleFormat format, std::shared_ptr<RecordingBuffer> buffer, std::shared_ptr<LevelMeter> meter)
        : m_format(format)
        , m_buffer(std::move(buffer))
        , m_meter(std::move(meter)) {}

    // Aligned F32 blocks are metered and stored straight from the delivered memory with no copy;
    // every other block, including misaligned F32 data, goes through convert first.
    void operator()(std::span<std::byte const> block) {
        if (m_format == platform::SampleFormat::F32 &&
            reinterpret_cast<std::uintptr_t>(block.data()) % alignof(float) == 0) {
            std::span samples(reinterpret_cast<float const*>(block.data()), block.size() / sizeof(float));
            capture_samples(samples);
            return;
        }
        std::vector<float> converted;
        try {
            converted = convert(block);
        } catch (std::bad_alloc const&) {
            return; // the block is lost; the recording goes on
        }
        capture_samples(converted);
    }

private:
    // Trailing bytes that do not fill a whole sample are dropped, so a 7-byte I16 block yields 3
    // samples; memcpy reads each sample, so the block needs no alignment.
    std::vector<float> convert(std::span<std::byte const> block) const {
        std::vector<float> out;
        if (m_format == platform::SampleFormat::F32) {
            out.resize(block.size() / sizeof(float));
            std::memcpy(out.data(), block.data(), out.size() * sizeof(float));
        } else if (m_format == platform::SampleFormat::I16) {
            out.resize(block.size() / 2);
            for (std::size_t index = 0; index < out.size(); ++index) {
                std::int16_t sample;
                std::memcpy(&sample, block.data() + 2 * index, 2);
                // Signed 16-bit maps onto [-1, 32767/32768]: -32768 becomes -1.0 and 16384 becomes
                // 0.5.
                out[index] = static_cast<float>(sample) / 32768.0f;
            }
        } else {
            // Only U16 reaches this branch, since open_default_input builds a Capture only for
            // formats readable_format accepts.
            out.resize(block.size() / 2);
            for (std::size_t index = 0; index < out.size(); ++index) {
                std::uint16_t sample;
                std::memcpy(&sample, block.data() + 2 * index, 2);
                // Unsigned 16-bit is recentred: 0 becomes -1.0, 32768 becomes 0.0 and 65535 about
                // 0.99997.
                out[index] = (static_cast<float>(sample) + -32768.0f) * (1.0f / 32768.0f);
            }
        }
        return out;
    }

    void capture_samples(std::span<float const> samples) {
        // The meter sees every delivered block, even once the buffer is full and append stores
        // nothing.
        m_meter->raise(block_peak(samples));
        m_buffer->append(samples);
    }

    platform::SampleFormat m_format;
    std::shared_ptr<RecordingBuffer> m_buffer;
    std::shared_ptr<LevelMeter> m_meter;
};

bool readable_format(platform::SampleFormat format) {
    return format == platform::SampleFormat::F32 || format == platform::SampleFormat::I16 ||
           format == platform::SampleFormat::U16;
}

} // namespace

void LevelMeter::raise(float block_peak) {
    // A failed exchange reloads current and the test repeats. For example, with 0.5 stored and a
    // new 0.25 the loop exits at once and 0.5 stays. block_peak never yields a negative, NaN or
    // infinite value, so a real peak never equals kNothingNew.
    auto const bits = std::bit_cast<std::uint32_t>(block_peak);
    auto current = m_peak.load(std::memory_order_relaxed);
    // Non-negative floats order like their bit patterns; the all-ones word is "nothing new".
    while (current == kNothingNew || current < bits) {
        if (m_peak.compare_exchange_weak(current, bits, std::memory_order_acq_rel, std::memory_order_relaxed))
            return;
    }
}

float LevelMeter::take() {
    // Resetting lets the next raise store any peak, even a smaller one, so each read covers only
    // the blocks since the previous read.
    auto const old = m_peak.exchange(kNothingNew, std::memory_order_acq_rel);
    if (old != kNothingNew)
        m_last = std::bit_cast<float>(old);
    return m_last;
}

// Example: 0.5 gives about -6.02; 1e-7 would give -140 and is clamped to -120.
float level_dbfs(float value) {
    if (value > 0.0f)
        return std::max(20.0f * std::log10(value), -120.0f);
    return -120.0f;
}

float block_peak(std::span<float const> samples) {
    float peak = 0.0f;
    for (float sample : samples) {
        float magnitude = std::fabs(sample);
        if (magnitude > peak)
            peak = magnitude;
    }
    // The clamp turns an infinite sample into the largest finite float.
    return std::min(peak, std::numeric_limits<float>::max());
}

void RecordingBuffer::append(std::span<float const> block) {
    auto guard = samples.lock();
    // A poisoned lock drops the block silently.
    if (!guard)
        return;
    auto& kept = **guard;
    if (kept.size() >= limit)
        return;
    // A block that would cross the limit is cut. With 1000 floats of room, a 1920-float block
    // keeps its first 1000, and later blocks are dropped.
    auto const count = std::min(block.size(), limit - kept.size());
    try {
        kept.insert(kept.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(count));
    } catch (std::bad_alloc const&) {
        // Out of memory: this block is lost; what was kept stays.
    }
}

VoiceError classify_microphone_error(std::string_view text) {
    // Matching is a case-insensitive substring search in this order, so a text naming both a
    // permission and a missing device counts as PermissionDenied. Unmatched text goes into a
    // general audio error as given, not lowercased.
    auto const lower = core::to_lower_full(text);
    auto holds = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
    if (holds("permission") || holds("denied") || holds("not authorized") || holds("unauthorized"))
        return VoiceError::of(VoiceReason::PermissionDenied);
    if (holds("no device") || holds("device not available"))
        return VoiceError::of(VoiceReason::NoInputDevice);
    // ALSA's EBUSY: another program holds the device.
    if (holds("device or resource busy"))
        return VoiceError::of(VoiceReason::DeviceBusy);
    return VoiceError::audio(std::string(text));
}

VoiceResult<MicrophoneInput> open_default_input(platform::AudioHost& host, std::shared_ptr<LevelMeter> meter) {
    auto device = host.default_input();
    // A failed query is classified by its text; a query that succeeds but finds no device is
    // NoInputDevice.
    if (!device)
        return voice_fail(classify_microphone_error(device.error().text));
    if (!*device)
        return voice_fail(VoiceError::of(VoiceReason::NoInputDevice));
    auto config = (*device)->default_config();
    if (!config)
        return voice_fail(classify_microphone_error(config.error().text));
    // Checked before any buffer or stream exists, so convert only meets these three formats.
    if (!readable_format(config->format))
        return voice_fail(
            VoiceError::audio(fmt::format("the microphone reports a sample format Quelvarn cannot read: {}",
                                          platform::sample_format_name(config->format))));
    auto buffer = std::make_shared<RecordingBuffer>();
    // Set before the stream is built, so no callback sees the initial 0, which would make append
    // discard every block.
    buffer->limit = static_cast<std::size_t>(std::uint64_t{config->sample_rate} * config->channels * kKeptSeconds);
    // The callback and the returned MicrophoneInput share the buffer; the meter moves into the
    // callback alone.
    auto stream = (*device)->build_stream(*config, Capture(config->format, buffer, std::move(meter)), &on_stream_error);
    if (!stream)
        return voice_fail(classify_microphone_error(stream.error().text));
    if (auto started = (*stream)->start(); !started)
        return voice_fail(classify_microphone_error(started.error().text));
    core::log_info(kCaptureLog, "recording from the microphone",
                   {{"source_rate", config->sample_rate}, {"source_channels", config->channels}});
    return MicrophoneInput{std::move(*stream), std::move(buffer), config->sample_rate, config->channels};
}

namespace {

VoiceResult<Clip> take_clip(MicrophoneInput& input) {
    std::vector<float> samples;
    {
        auto guard = input.buffer->samples.lock();
        if (!guard)
            return voice_fail(VoiceError::audio("the recording buffer was poisoned"));
        // The stream is closed, so nothing appends any more: move the samples out instead of copying
        // up to 230 MB.
        samples = std::move(**guard);
    }
    return clip_from_recording(std::move(samples), input.source_rate, input.source_channels);
}

} // namespace

void run_microphone_thread(std::shared_ptr<platform::AudioHost> host,
                           core::Sender<std::variant<Opened, VoiceError>> handshake,
                           core::Receiver<RecordingCommand> commands, core::Sender<VoiceResult<Clip>> reply,
                           std::shared_ptr<LevelMeter> meter) {
    // The handshake carries either the opening error, after which this thread ends, or Opened.
    auto input = open_default_input(*host, std::move(meter));
    if (!input) {
        handshake.send(std::move(input).error());
        return;
    }
    handshake.send(Opened{});
    // Blocks until a command arrives or the sender is dropped; a dropped sender is handled like
    // Cancel.
    auto command = commands.receive();
    // Closing before touching the buffer ends the appends that take_clip's move relies on having
    // stopped.
    input->stream->close();
    if (!command || *command == RecordingCommand::Cancel) {
        if (auto guard = input->buffer->samples.lock())
            std::vector<float>().swap(**guard);
        core::log_info(kCaptureLog, "recording cancelled; the audio was discarded");
        // Both paths after Opened send a reply, so the side waiting on reply is never left
        // blocked.
        reply.send(voice_fail(VoiceError::of(VoiceReason::Cancelled)));
        return;
    }
    reply.send(take_clip(*input));
}

} // namespace quelvarn::voice
