// Prints, each against a reference measured in the same run:
// - the stop path (mix-down, resampling to 16 kHz, WAV write) on 600 s of 48 kHz stereo, against
//   `sox in.wav -r 16000 -c 1 -b 16 out.wav` on the same audio (target: at most sox's time);
// - the level gate (its read of the clip and analyse_level) on a 600 s clip, against `sox clip.wav -n stat` (same
// target);
// - transcribe_clip with the real whisper-cli and the generated model, against the same command run
//   directly (target: under 60 ms added).

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <bench/run_times.h>
#include <bench/scratch_folder.h>
#include <benchmark/benchmark.h>
#include <test_support/audio_fixtures.h>
#include <test_support/real_whisper.h>
#include <test_support/whisper_model_writer.h>
#include <voice/clip.h>
#include <voice/level_gate.h>
#include <voice/recorder.h>
#include <voice/transcription.h>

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

void run_or_skip(benchmark::State& state, std::string const& command) {
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError(("failed: " + command).c_str());
            return;
        }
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
    run_or_skip(state, "sox '" + stereo_wav().string() + "' -r 16000 -c 1 -b 16 '" +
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
    run_or_skip(state, "sox '" + long_clip().string() + "' -n stat 2>/dev/null");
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
    if (!voice::is_usable_program(setup.program)) {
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
    run_or_skip(state, "'" + setup.program.string() + "' --model '" + setup.model.string() + "' --file '" +
                           setup.clip.string() +
                           "' --language en --threads 2 --no-timestamps --no-prints >/dev/null 2>&1");
}

BENCHMARK(stop_path)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(sox_convert)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(gate_analysis)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(sox_stat)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(transcribe_clip)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(whisper_cli_directly)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

void print_ratio(bench::RunTimes& reporter, char const* what, std::string const& ours, std::string const& theirs,
                 char const* reference) {
    auto mine = reporter.real_ns[ours];
    auto other = reporter.real_ns[theirs];
    if (mine > 0 && other > 0)
        std::printf("%s: %.0f ms, %s %.0f ms, time ratio %.2f (target <= 1)\n", what, mine / 1e6, reference,
                    other / 1e6, mine / other);
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bench::RunTimes reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    print_ratio(reporter, "stop path on 600 s of 48 kHz stereo", "stop_path/iterations:3/real_time",
                "sox_convert/iterations:3/real_time", "sox");
    print_ratio(reporter, "level gate on a 600 s clip", "gate_analysis/iterations:5/real_time",
                "sox_stat/iterations:5/real_time", "sox stat");
    auto ours = reporter.real_ns["transcribe_clip/iterations:10/real_time"];
    auto direct = reporter.real_ns["whisper_cli_directly/iterations:10/real_time"];
    if (ours > 0 && direct > 0)
        std::printf("transcribe_clip: %.0f ms, whisper-cli directly %.0f ms, added %.0f ms (target < 60 ms)\n",
                    ours / 1e6, direct / 1e6, (ours - direct) / 1e6);
    std::error_code ignored;
    fs::remove_all(bench_folder(), ignored);
    return 0;
}
