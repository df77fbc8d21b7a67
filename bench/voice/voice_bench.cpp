// Prints, each against a reference measured in the same run:
// - the stop path (mix-down, resampling to 16 kHz, WAV write) on 600 s of 48 kHz stereo, against
//   `sox in.wav -r 16000 -c 1 -b 16 out.wav` on the same audio (target: at most sox's time);
// - the level gate (its read of the clip and analyse_level) on a 600 s clip, against `sox clip.wav -n stat` (same
// target);
// - transcribe_clip with the real whisper-cli and the generated model, against the same command run
//   directly (target: under 60 ms added);
// - the largest speech model (190 MB) downloaded from the loopback HTTPS stand-in, digest check
//   included, against `curl --cacert CA -o FILE URL` followed by `sync FILE` (target: curl's time at
//   least 0.9 of ours).
// A figure whose two sides did not both run (whisper-cli missing, a reference tool failing) is reported
// as not measured, and the bench then ends with status 1.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <utility>

#include <bench/commands.h>
#include <bench/pairs.h>
#include <bench/random_file.h>
#include <bench/run_times.h>
#include <bench/scratch_folder.h>
#include <benchmark/benchmark.h>
#include <core/companion.h>
#include <models/checksum.h>
#include <test_support/audio_fixtures.h>
#include <test_support/https_stand_in.h>
#include <test_support/real_whisper.h>
#include <test_support/whisper_model_writer.h>
#include <voice/clip.h>
#include <voice/level_gate.h>
#include <voice/recorder.h>
#include <voice/speech_download.h>
#include <voice/speech_models.h>
#include <voice/transcription.h>

#include "test_paths.h"

namespace {

namespace fs = std::filesystem;
using namespace quelvarn;

fs::path bench_folder() {
    static fs::path const folder = bench::scratch_folder("voice");
    return folder;
}

// 600 s of 48 kHz stereo tone bursts, as the microphone thread holds it at stop (about 230 MB).
std::vector<float> const& stereo_recording() {
    static std::vector<float> const samples = [] {
        auto mono = test::tone_bursts(600.0, 48000);
        std::vector<float> interleaved(mono.size() * 2);
        for (std::size_t frame = 0; frame < mono.size(); ++frame) {
            interleaved[2 * frame] = mono[frame];
            interleaved[2 * frame + 1] = 0.5f * mono[frame];
        }
        return interleaved;
    }();
    return samples;
}

fs::path stereo_wav() {
    auto path = bench_folder() / "in.wav";
    if (!fs::exists(path)) {
        auto const& samples = stereo_recording();
        std::string data(reinterpret_cast<char const*>(samples.data()), samples.size() * sizeof(float));
        auto bytes = test::wav_bytes(3, 32, 2, 48000, data);
        FILE* out = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), out);
        std::fclose(out);
    }
    return path;
}

// A 600 s clip as the recorder writes it, kept outside the voice folder so nothing deletes it.
fs::path long_clip() {
    auto path = bench_folder() / "long-clip.wav";
    if (!fs::exists(path)) {
        auto clip = voice::write_clip_wav(test::tone_bursts(600.0, 16000), bench_folder() / "long");
        if (!clip)
            std::abort();
        fs::copy_file(clip->path(), path);
    }
    return path;
}

// Runs the reference command once per iteration.
void run_each_time(benchmark::State& state, std::string const& command) {
    for (auto _ : state)
        if (!bench::run_or_skip(state, command))
            return;
}

void stop_path(benchmark::State& state) {
    auto const& recording = stereo_recording();
    for (auto _ : state) {
        state.PauseTiming();
        auto samples = recording; // what the recorder moves out of its buffer
        state.ResumeTiming();
        auto clip = voice::clip_from_recording(std::move(samples), 48000, 2);
        auto file = voice::write_clip_wav(*clip, bench_folder() / "stop");
        benchmark::DoNotOptimize(file);
    }
}

void sox_convert(benchmark::State& state) {
    run_each_time(state, "sox '" + stereo_wav().string() + "' -r 16000 -c 1 -b 16 '" +
                             (bench_folder() / "sox-out.wav").string() + "'");
}

void gate_analysis(benchmark::State& state) {
    auto path = long_clip();
    for (auto _ : state)
        if (!voice::gate_clip(path)) {
            state.SkipWithError("the gate refused the bench clip");
            return;
        }
}

void sox_stat(benchmark::State& state) {
    run_each_time(state, "sox '" + long_clip().string() + "' -n stat 2>/dev/null");
}

struct Transcription {
    fs::path program = test::real_whisper_cli(QUELVARN_BUILD_ROOT);
    fs::path model = bench_folder() / "whisper-model.bin";
    fs::path clip = bench_folder() / "short-clip.wav";
    Transcription() {
        if (!fs::exists(model))
            test::write_whisper_test_model(model);
        if (!fs::exists(clip)) {
            auto written = voice::write_clip_wav(test::tone_bursts(5.0, 16000), bench_folder() / "short");
            fs::copy_file(written->path(), clip);
        }
    }
};

void transcribe_clip(benchmark::State& state) {
    Transcription setup;
    if (!core::is_executable_file(setup.program)) {
        state.SkipWithError("no real whisper-cli (scripts/build-whisper-cli)");
        return;
    }
    for (auto _ : state) {
        auto result =
            voice::transcribe_clip(setup.program, setup.model, setup.clip, voice::VoiceLanguage::En, 2, nullptr);
        if (!result) {
            state.SkipWithError(voice::voice_error_message(result.error()).c_str());
            return;
        }
    }
}

void whisper_cli_directly(benchmark::State& state) {
    Transcription setup;
    run_each_time(state, "'" + setup.program.string() + "' --model '" + setup.model.string() + "' --file '" +
                             setup.clip.string() +
                             "' --language en --threads 2 --no-timestamps --no-prints >/dev/null 2>&1");
}

// The largest catalogue entry served by the loopback HTTPS stand-in, its digest that of the random
// file served in its place. Made on first use, dropped by main before the folder is removed.
struct ServedSpeechModel {
    std::unique_ptr<test::HttpsStandIn> stand_in;
    voice::SpeechModel entry;
};
std::unique_ptr<ServedSpeechModel> g_served;

ServedSpeechModel* served_speech_model() {
    if (g_served)
        return g_served.get();
    auto stand_in = test::HttpsStandIn::start();
    if (!stand_in)
        return nullptr;
    auto served = std::make_unique<ServedSpeechModel>();
    served->stand_in = std::move(*stand_in);
    served->entry = voice::speech_catalog_for(served->stand_in->base_url()).back();
    auto file = bench::random_file(bench_folder() / "speech-source.bin", served->entry.download_bytes);
    auto digest = models::sha256_file(file);
    if (!digest)
        return nullptr;
    served->entry.sha256 = *digest;
    served->stand_in->serve_file(served->entry.download_url.substr(served->stand_in->base_url().size()), file);
    // Read once by the program's HTTP client, on its first use.
    ::setenv("QUELVARN_CA_FILE", served->stand_in->ca_file().c_str(), 1);
    g_served = std::move(served);
    return g_served.get();
}

void speech_download(benchmark::State& state) {
    auto* served = served_speech_model();
    if (!served) {
        state.SkipWithError("no HTTPS stand-in");
        return;
    }
    auto const speech_dir = bench_folder() / "speech";
    voice::SpeechDownloadOptions options;
    options.hub_base = served->stand_in->base_url();
    // From the last byte written to the installed file: the sync, the digest pass and the rename.
    double finishing_seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(speech_dir);
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        auto last_byte = std::chrono::steady_clock::now();
        auto progress = [&](std::uint64_t received, std::uint64_t total) {
            if (received == total)
                last_byte = std::chrono::steady_clock::now();
        };
        state.ResumeTiming();
        auto installed = voice::download_speech_model_file(speech_dir, served->entry, cancel, progress, options);
        if (!installed) {
            state.SkipWithError(voice::voice_error_message(installed.error()).c_str());
            return;
        }
        finishing_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - last_byte).count();
    }
    state.counters["finishing_ms"] = benchmark::Counter(finishing_seconds * 1000, benchmark::Counter::kAvgIterations);
}

void speech_download_curl(benchmark::State& state) {
    auto* served = served_speech_model();
    if (!served) {
        state.SkipWithError("no HTTPS stand-in");
        return;
    }
    bench::download_with_curl(state, served->stand_in->ca_file(), served->entry.download_url,
                              bench_folder() / "curl-speech.bin");
}

BENCHMARK(stop_path)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(sox_convert)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(gate_analysis)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(sox_stat)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(transcribe_clip)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(whisper_cli_directly)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(speech_download)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(speech_download_curl)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// A figure made of two benchmarks' times per iteration in ms: `figure` prints its line and gives its
// value. Not measured, with why, when either has no time (a program missing, a run that failed).
bool report_from_times(bench::RunTimes const& reporter, std::string const& name, bench::Target target,
                       std::string const& ours, std::string const& theirs,
                       std::function<double(double, double)> const& figure) {
    if (auto const why = reporter.why_missing({ours, theirs}); !why.empty()) {
        bench::report_not_measured(name, target, why);
        return false;
    }
    bench::report_figure(name, figure(reporter.real_ns.at(ours) / 1e6, reporter.real_ns.at(theirs) / 1e6), target);
    return true;
}

bool print_ratio(bench::RunTimes const& reporter, char const* what, std::string const& ours, std::string const& theirs,
                 char const* reference) {
    return report_from_times(reporter, std::string(what) + " / " + reference, bench::Target::at_most(1), ours, theirs,
                             [&](double mine, double other) {
                                 std::printf("%s: %.0f ms, %s %.0f ms, time ratio %.2f (target <= 1)\n", what, mine,
                                             reference, other, mine / other);
                                 return mine / other;
                             });
}

bool print_transcription(bench::RunTimes const& reporter) {
    return report_from_times(
        reporter, "transcribe_clip, ms added to whisper-cli", bench::Target::at_most(60),
        "transcribe_clip/iterations:10/real_time", "whisper_cli_directly/iterations:10/real_time",
        [](double ours, double direct) {
            std::printf("transcribe_clip: %.0f ms, whisper-cli directly %.0f ms, added %.0f ms (target < 60 ms)\n",
                        ours, direct, ours - direct);
            return ours - direct;
        });
}

bool print_download(bench::RunTimes& reporter) {
    auto const finishing_ms = reporter.counters["speech_download/iterations:3/real_time.finishing_ms"];
    return report_from_times(
        reporter, "speech model download, speed of curl / ours", bench::Target::at_least(0.9),
        "speech_download/iterations:3/real_time", "speech_download_curl/iterations:3/real_time",
        [&](double downloaded, double curl) {
            std::printf("speech model download (190 MB, digest included): %.0f ms (%.0f ms of it after the last "
                        "byte: sync, digest, rename), curl + sync %.0f ms, ratio curl/ours %.2f (target >= 0.9)\n",
                        downloaded, finishing_ms, curl, curl / downloaded);
            return curl / downloaded;
        });
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bench::RunTimes reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    bool measured = print_ratio(reporter, "stop path on 600 s of 48 kHz stereo", "stop_path/iterations:3/real_time",
                                "sox_convert/iterations:3/real_time", "sox");
    measured = print_ratio(reporter, "level gate on a 600 s clip", "gate_analysis/iterations:5/real_time",
                           "sox_stat/iterations:5/real_time", "sox stat") &&
               measured;
    measured = print_transcription(reporter) && measured;
    measured = print_download(reporter) && measured;
    g_served.reset();
    bench::remove_scratch_folder("voice");
    return measured ? 0 : 1;
}
