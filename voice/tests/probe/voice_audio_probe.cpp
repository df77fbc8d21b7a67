// Runs the recorder against the system's audio host in a process of its own, so that each test
// chooses ALSA's configuration through the environment:
//   voice_audio_probe list           the device report, one fact per line
//   voice_audio_probe record I...    records until the device has delivered the 600 seconds the
//                                    recorder keeps (however long the machine takes; at most 10
//                                    minutes), then prints the clip's sample count and the samples at
//                                    the indices I as hexadecimal floats
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <platform/audio_input.h>
#include <voice/recorder.h>

using namespace quelvarn;

namespace {

constexpr std::uint64_t kKeptSeconds = 600;

// The system's host, counting the frames its streams deliver: the recording is complete once the
// device has delivered what the recorder keeps.
class CountingHost : public platform::AudioHost {
public:
    explicit CountingHost(std::shared_ptr<platform::AudioHost> host)
        : m_host(std::move(host)) {}

    std::string_view name() const override { return m_host->name(); }
    core::Result<std::unique_ptr<platform::InputDevice>> default_input() override {
        auto device = TRY(m_host->default_input());
        if (!device)
            return device;
        return std::unique_ptr<platform::InputDevice>(std::make_unique<Device>(std::move(device), m_full));
    }
    bool full() const { return m_full->load(); }

private:
    class Device : public platform::InputDevice {
    public:
        Device(std::unique_ptr<platform::InputDevice> device, std::shared_ptr<std::atomic<bool>> full)
            : m_device(std::move(device))
            , m_full(std::move(full)) {}
        core::Result<std::string> name() override { return m_device->name(); }
        core::Result<platform::StreamConfig> default_config() override { return m_device->default_config(); }
        core::Result<std::unique_ptr<platform::InputStream>> build_stream(platform::StreamConfig const& config,
                                                                          platform::DataCallback on_data,
                                                                          platform::ErrorCallback on_error) override {
            auto const frame_bytes = config.channels * platform::sample_format_bytes(config.format);
            auto const wanted = kKeptSeconds * config.sample_rate * frame_bytes;
            auto counted = [full = m_full, wanted, delivered = std::uint64_t{0},
                            on_data = std::move(on_data)](std::span<std::byte const> block) mutable {
                on_data(block);
                delivered += block.size();
                if (delivered >= wanted)
                    full->store(true);
            };
            return m_device->build_stream(config, std::move(counted), std::move(on_error));
        }

    private:
        std::unique_ptr<platform::InputDevice> m_device;
        std::shared_ptr<std::atomic<bool>> m_full;
    };

    std::shared_ptr<platform::AudioHost> m_host;
    std::shared_ptr<std::atomic<bool>> m_full = std::make_shared<std::atomic<bool>>(false);
};

} // namespace

int main(int argc, char** argv) {
    std::string const command = argc > 1 ? argv[1] : "";
    if (command == "list") {
        auto report = voice::list_input_devices(*platform::portaudio_host());
        std::printf("host: %s\n", report.host.c_str());
        if (report.default_device)
            std::printf("default: %s | %s\n", report.default_device->first.c_str(),
                        report.default_device->second.c_str());
        else
            std::printf("default: none\n");
        std::printf("devices: %zu\n", report.devices.size());
        if (report.failure)
            std::printf("failure: %s\n", report.failure->c_str());
        std::printf("note: %s\n", report.note.c_str());
        return 0;
    }
    if (command == "record") {
        auto host = std::make_shared<CountingHost>(platform::portaudio_host());
        voice::Recorder recorder("/nonexistent", host);
        if (auto started = recorder.start_recording(); !started) {
            std::printf("error: %s\n", voice::voice_error_message(started.error()).c_str());
            return 1;
        }
        auto const give_up = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        while (!host->full() && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto clip = recorder.stop_recording();
        if (!clip) {
            std::printf("error: %s\n", voice::voice_error_message(clip.error()).c_str());
            return 1;
        }
        std::printf("samples: %zu\n", clip->size());
        if (char const* dump = std::getenv("VOICE_AUDIO_PROBE_DUMP")) {
            // The whole clip as raw floats, for looking into a mismatch by hand.
            if (FILE* out = std::fopen(dump, "wb")) {
                std::fwrite(clip->data(), sizeof(float), clip->size(), out);
                std::fclose(out);
            }
        }
        for (int index = 2; index < argc; ++index) {
            auto at = std::strtoull(argv[index], nullptr, 10);
            std::printf("sample %llu: %a\n", at, at < clip->size() ? static_cast<double>((*clip)[at]) : 0.0);
        }
        return 0;
    }
    std::fprintf(stderr, "usage: voice_audio_probe list | record [INDEX...]\n");
    return 2;
}
