/*
 * Plays a sample buffer to a data callback from a named thread, one block per block interval on
 * the wall clock, then repeats one block of silence. The player and its thread share the Shared
 * record; stop() sets its flag under the mutex, wakes the timed wait and joins the thread.
 */
#include <platform/recorded_audio_host.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <core/thread.h>

namespace quelvarn::platform {

struct BlockPlayer::Shared {
    StreamConfig config;
    std::string samples;
    std::chrono::milliseconds block;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    core::Thread thread;
};

namespace {

// One sample of silence: the middle of the range (128 for unsigned bytes, 32768 for U16, …).
std::string silent_sample(SampleFormat format) {
    std::string sample(sample_format_bytes(format), '\0');
    // Little-endian order puts the most significant byte last, so setting its high bit gives the
    // midpoint; signed and float formats stay all zeros.
    if (format == SampleFormat::U8 || format == SampleFormat::U16 || format == SampleFormat::U32 ||
        format == SampleFormat::U64)
        sample.back() = static_cast<char>(0x80);
    return sample;
}

} // namespace

BlockPlayer::BlockPlayer(StreamConfig config, std::string samples, std::chrono::milliseconds block)
    : m_shared(std::make_shared<Shared>()) {
    m_shared->config = config;
    m_shared->samples = std::move(samples);
    m_shared->block = block;
}

BlockPlayer::~BlockPlayer() {
    stop();
}

core::Status BlockPlayer::start(DataCallback on_data) {
    auto shared = m_shared;
    auto thread = TRY(core::spawn_named("quelvarn-test-audio", [shared, on_data = std::move(on_data)] {
        auto const& config = shared->config;
        auto const frame_bytes = config.channels * sample_format_bytes(config.format);
        // For 16000 Hz and a 20 ms block this is 320 frames, or 1280 bytes for stereo I16; the
        // floor of one frame keeps very short blocks moving.
        auto const frames_per_block = std::max<std::size_t>(
            1, static_cast<std::size_t>(config.sample_rate) * static_cast<std::size_t>(shared->block.count()) / 1000);
        auto const block_bytes = frames_per_block * frame_bytes;
        std::string silence;
        auto const one = silent_sample(config.format);
        for (std::size_t index = 0; index < frames_per_block * config.channels; ++index)
            silence += one;
        auto const started = std::chrono::steady_clock::now();
        std::size_t offset = 0;
        for (std::size_t played = 0;; ++played) {
            {
                std::unique_lock lock(shared->mutex);
                // Due times count from the start rather than from the last wake, so late wake-ups
                // do not add up; block 0 is due at once.
                auto due = started + shared->block * played;
                if (shared->wake.wait_until(lock, due, [&] { return shared->stopping; }))
                    return;
            }
            if (offset < shared->samples.size()) {
                auto length = std::min(block_bytes, shared->samples.size() - offset);
                // Cuts a block to whole frames; a tail shorter than one frame is sent as it is so
                // the offset still reaches the end.
                length -= length % frame_bytes;
                if (length == 0)
                    length = shared->samples.size() - offset;
                on_data(std::as_bytes(std::span(shared->samples.data() + offset, length)));
                offset += length;
            } else {
                on_data(std::as_bytes(std::span(silence.data(), silence.size())));
            }
        }
    }));
    m_shared->thread = std::move(thread);
    return {};
}

void BlockPlayer::stop() {
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->stopping = true;
    }
    m_shared->wake.notify_all();
    // The check lets stop() run before start() and again from the destructor.
    if (m_shared->thread.joinable())
        m_shared->thread.join();
}

} // namespace quelvarn::platform
