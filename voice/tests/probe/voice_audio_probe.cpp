// Runs the recorder against the system's audio host in a process of its own, so that each test
// chooses ALSA's configuration through the environment:
//   voice_audio_probe list             the device report, one fact per line
//   voice_audio_probe record S I...    records S seconds of wall time, then prints the clip's sample
//                                      count and the samples at the indices I as hexadecimal floats
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <platform/audio_input.h>
#include <voice/recorder.h>

using namespace quelvarn;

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
    if (command == "record" && argc > 2) {
        voice::Recorder recorder("/nonexistent", platform::portaudio_host());
        if (auto started = recorder.start_recording(); !started) {
            std::printf("error: %s\n", voice::voice_error_message(started.error()).c_str());
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(argv[2])));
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
        for (int index = 3; index < argc; ++index) {
            auto at = std::strtoull(argv[index], nullptr, 10);
            std::printf("sample %llu: %a\n", at, at < clip->size() ? static_cast<double>((*clip)[at]) : 0.0);
        }
        return 0;
    }
    std::fprintf(stderr, "usage: voice_audio_probe list | record SECONDS [INDEX...]\n");
    return 2;
}
