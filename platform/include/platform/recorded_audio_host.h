#pragma once
// A stand-in microphone that plays a WAV file in real time, in the file's own sample format, then
// silence. Used by the command harness and by test builds (QUELVARN_TEST_AUDIO); a shipped build
// records only from the system's host.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <platform/audio_input.h>

namespace quelvarn::platform {

// Plays `samples` (interleaved, in `config`'s format) to a data callback on its own thread, in
// blocks of `block` length paced to the wall clock, then silent blocks until stopped.
// Owned by one thread; stop() (and the destructor) join the player.
class BlockPlayer {
public:
    BlockPlayer(StreamConfig config, std::string samples, std::chrono::milliseconds block);
    ~BlockPlayer();
    BlockPlayer(BlockPlayer const&) = delete;
    BlockPlayer& operator=(BlockPlayer const&) = delete;

    [[nodiscard]] core::Status start(DataCallback on_data);
    void stop();

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};

// The device is named "recorded input ({file name})"; the file is read when the device is asked for.
std::shared_ptr<AudioHost> recorded_audio_host(std::filesystem::path wav);

// The host the program records from: PortAudio; in builds configured with QUELVARN_TEST_AUDIO, the
// recorded input named by QUELVARN_TEST_AUDIO_WAV when that variable is set.
std::shared_ptr<AudioHost> default_audio_host();

} // namespace quelvarn::platform
