/*
 * Simulates an audio input host for tests, where every step can be made to fail on demand from a
 * FakeAudioScript. FakeAudioHost::default_input hands out a FakeDevice, which builds FakeStreams;
 * all three share one State through a shared_ptr, and its mutex guards it. Starting a stream
 * publishes its callbacks into State and marks it running. The test then drives it with push_bytes
 * and report_error, or, when the script has paced samples, a BlockPlayer feeds blocks by itself.
 * Closing clears the callbacks, and the opened and closed counters let a test compare streams
 * built against streams closed.
 */
#include <test_support/fake_audio_host.h>

#include <atomic>

#include <platform/recorded_audio_host.h>

namespace quelvarn::test {

// State holds one set of callbacks and one running flag, so push_bytes reaches the stream started
// last, and closing any stream stops delivery for all of them.
struct FakeAudioHost::State {
    FakeAudioScript script;
    std::mutex mutex; // held while a callback runs and while a stream closes
    platform::DataCallback on_data;
    platform::ErrorCallback on_error;
    bool running = false;
    int opened = 0;
    int closed = 0;
    // Atomic because the paced callback adds to it without the mutex, and paced_bytes_played reads
    // it without locking.
    std::atomic<std::size_t> paced_bytes{0};
};

namespace {

core::CoreError library_error(std::string const& text) {
    return core::CoreError::runtime(text);
}

class FakeStream final : public platform::InputStream {
public:
    FakeStream(std::shared_ptr<FakeAudioHost::State> state, platform::DataCallback on_data,
               platform::ErrorCallback on_error)
        : m_state(std::move(state))
        , m_on_data(std::move(on_data))
        , m_on_error(std::move(on_error)) {}
    // Closing from the destructor means a stream dropped without close still clears State and is
    // counted as closed.
    ~FakeStream() override { close(); }

    core::Status start() override {
        std::unique_lock lock(m_state->mutex);
        if (m_state->script.start_error)
            return core::fail(library_error(*m_state->script.start_error));
        m_state->on_data = m_on_data;
        m_state->on_error = m_on_error;
        m_state->running = true;
        if (m_state->script.paced_samples) {
            m_player = std::make_unique<platform::BlockPlayer>(m_state->script.config, *m_state->script.paced_samples,
                                                               m_state->script.paced_block);
            // The mutex is dropped before the player starts, and close stops the player before
            // locking, so the mutex is never held while calling into the player.
            lock.unlock();
            // Counted once the code under test has taken the block.
            return m_player->start([state = m_state, on_data = m_on_data](std::span<std::byte const> block) {
                // The lambda holds its own shared_ptr and callback copy, so paced blocks skip the
                // running flag and the mutex that push_bytes checks.
                on_data(block);
                state->paced_bytes += block.size();
            });
        }
        // Without paced samples, data arrives only when the test calls push_bytes.
        return {};
    }

    void close() override {
        // A second call does nothing, so an explicit close followed by the destructor counts the
        // stream once.
        if (m_closed)
            return;
        m_closed = true;
        if (m_player)
            m_player->stop();
        std::lock_guard lock(m_state->mutex);
        // From here push_bytes and report_error return false until another stream starts.
        m_state->running = false;
        m_state->on_data = nullptr;
        m_state->on_error = nullptr;
        ++m_state->closed;
    }

private:
    std::shared_ptr<FakeAudioHost::State> m_state;
    platform::DataCallback m_on_data;
    platform::ErrorCallback m_on_error;
    std::unique_ptr<platform::BlockPlayer> m_player;
    bool m_closed = false;
};

class FakeDevice final : public platform::InputDevice {
public:
    explicit FakeDevice(std::shared_ptr<FakeAudioHost::State> state)
        : m_state(std::move(state)) {}

    core::Result<std::string> name() override {
        std::lock_guard lock(m_state->mutex);
        if (m_state->script.name_error)
            return core::fail(library_error(*m_state->script.name_error));
        return m_state->script.name;
    }

    core::Result<platform::StreamConfig> default_config() override {
        std::lock_guard lock(m_state->mutex);
        if (m_state->script.config_error)
            return core::fail(library_error(*m_state->script.config_error));
        return m_state->script.config;
    }

    // The requested config is ignored, and opened counts only builds that get past the scripted
    // build_error.
    core::Result<std::unique_ptr<platform::InputStream>> build_stream(platform::StreamConfig const&,
                                                                      platform::DataCallback on_data,
                                                                      platform::ErrorCallback on_error) override {
        std::lock_guard lock(m_state->mutex);
        if (m_state->script.build_error)
            return core::fail(library_error(*m_state->script.build_error));
        ++m_state->opened;
        return std::unique_ptr<platform::InputStream>(
            std::make_unique<FakeStream>(m_state, std::move(on_data), std::move(on_error)));
    }

private:
    std::shared_ptr<FakeAudioHost::State> m_state;
};

} // namespace

FakeAudioHost::FakeAudioHost(FakeAudioScript script)
    : m_state(std::make_shared<State>()) {
    m_state->script = std::move(script);
}

FakeAudioHost::~FakeAudioHost() = default;

core::Result<std::unique_ptr<platform::InputDevice>> FakeAudioHost::default_input() {
    std::lock_guard lock(m_state->mutex);
    // A host error wins over has_device, and a missing device is a success holding a null pointer,
    // not a failure.
    if (m_state->script.host_error)
        return core::fail(library_error(*m_state->script.host_error));
    if (!m_state->script.has_device)
        return std::unique_ptr<platform::InputDevice>();
    return std::unique_ptr<platform::InputDevice>(std::make_unique<FakeDevice>(m_state));
}

// Calls the data callback on the caller's thread while holding the mutex, so a callback that calls
// back into this host's locking methods would try to take the same non-recursive mutex again.
// Returns false when no stream is running.
bool FakeAudioHost::push_bytes(std::string const& bytes) {
    std::lock_guard lock(m_state->mutex);
    if (!m_state->running || !m_state->on_data)
        return false;
    m_state->on_data(std::as_bytes(std::span(bytes.data(), bytes.size())));
    return true;
}

bool FakeAudioHost::report_error(std::string const& error) {
    std::lock_guard lock(m_state->mutex);
    if (!m_state->running || !m_state->on_error)
        return false;
    m_state->on_error(error);
    return true;
}

bool FakeAudioHost::stream_running() {
    std::lock_guard lock(m_state->mutex);
    return m_state->running;
}

int FakeAudioHost::streams_opened() {
    std::lock_guard lock(m_state->mutex);
    return m_state->opened;
}

int FakeAudioHost::streams_closed() {
    std::lock_guard lock(m_state->mutex);
    return m_state->closed;
}

std::size_t FakeAudioHost::paced_bytes_played() {
    return m_state->paced_bytes.load();
}

// Copies sizeof(float) bytes per sample in host byte order; with 4-byte floats, three samples give
// 12 bytes.
std::string float_bytes(std::vector<float> const& samples) {
    std::string bytes(samples.size() * sizeof(float), '\0');
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

} // namespace quelvarn::test
