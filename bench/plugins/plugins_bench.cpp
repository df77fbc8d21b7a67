// Prints the time to install a 512-file, 64 MiB package next to cp -r plus sha256sum of its entry on the
// same disk (target: at most 1.5 times theirs), and a compute-heavy export run through call_plugin_entry
// next to wasm-interp --run-all-exports on the same module (target: speed ratio at least 0.95), with the
// cost of a run whose export returns at once.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>

#include <bench/run_times.h>
#include <bench/scratch_folder.h>
#include <core/fd.h>
#include <plugin_host/run.h>
#include <plugins/install.h>
#include <test_support/plugin_package.h>

namespace {

namespace fs = std::filesystem;
using namespace quelvarn;

fs::path bench_folder() {
    static fs::path const folder = bench::scratch_folder("plugins");
    return folder;
}

// 509 files of 64 KiB, a filler, the manifest and an entry: 512 files, just under 64 MiB.
fs::path full_package() {
    auto root = bench_folder() / "package";
    if (fs::exists(root))
        return root;
    std::string entry(32 << 20, '\x5a');
    entry.replace(0, 8, std::string("\0asm\x01\0\0\0", 8));
    auto writer = test::PluginPackageWriter::wasm_package(root, {}, entry);
    writer.many_files("assets", 509, 64 << 10);
    auto used = fs::file_size(root / "quelvarn-plugin.json") + entry.size() + 509 * (64 << 10);
    writer.file("assets/fill", std::string(plugins::kMaxPackageBytes - used - 1, 'f'));
    return root;
}

void clear(fs::path const& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

void install_package(benchmark::State& state) {
    auto package = full_package();
    auto plugins_dir = bench_folder() / "data" / "plugins";
    for (auto _ : state) {
        state.PauseTiming();
        clear(plugins_dir);
        auto registry = plugins::restore_plugins_for_cli(plugins_dir).value();
        state.ResumeTiming();
        auto installed = plugins::install_plugin_package(registry, package);
        if (!installed) {
            state.SkipWithError(installed.error().text.c_str());
            break;
        }
    }
    clear(plugins_dir);
}

void copy_and_hash(benchmark::State& state) {
    auto package = full_package();
    auto target = bench_folder() / "copy";
    auto command = "cp -r '" + package.string() + "' '" + target.string() + "' && sha256sum '" +
                   (target / "plugin.wasm").string() + "' >/dev/null";
    for (auto _ : state) {
        state.PauseTiming();
        clear(target);
        state.ResumeTiming();
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("cp or sha256sum failed");
            break;
        }
    }
    clear(target);
}

std::string const& compute_module() {
    static std::string const bytes = core::read_file(QUELVARN_COMPUTE_WASM).value();
    return bytes;
}

void call_export(benchmark::State& state, char const* name) {
    plugin_host::PluginLimits limits;
    for (auto _ : state) {
        auto session = plugin_host::new_plugin_session("bench", {}, nullptr, limits);
        auto output = plugin_host::call_plugin_entry(limits, compute_module(), name, "{}", session);
        if (!output) {
            state.SkipWithError(output.error().text.c_str());
            break;
        }
    }
}

void compute_run(benchmark::State& state) {
    call_export(state, "run");
}

void noop_run(benchmark::State& state) {
    call_export(state, "noop");
}

void wasm_interp_run(benchmark::State& state) {
    auto command = std::string("wasm-interp --run-all-exports '") + QUELVARN_COMPUTE_WASM + "' >/dev/null";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("wasm-interp failed");
            break;
        }
}

BENCHMARK(install_package)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(copy_and_hash)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(compute_run)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(wasm_interp_run)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(noop_run)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bench::RunTimes reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    auto& times = reporter.real_ns;
    auto install = times["install_package/iterations:5/real_time"];
    auto reference = times["copy_and_hash/iterations:5/real_time"];
    if (install > 0 && reference > 0)
        std::printf(
            "install of 512 files, 64 MiB: %.0f ms, cp -r + sha256sum %.0f ms, time ratio %.2f (target <= 1.5)\n",
            install / 1e6, reference / 1e6, install / reference);
    auto ours = times["compute_run/iterations:5/real_time"];
    auto theirs = times["wasm_interp_run/iterations:5/real_time"];
    if (ours > 0 && theirs > 0)
        std::printf("compute export: %.0f ms, wasm-interp %.0f ms, speed ratio %.2f (target >= 0.95)\n", ours / 1e6,
                    theirs / 1e6, theirs / ours);
    auto noop = times["noop_run/real_time"];
    if (noop > 0)
        std::printf("a run whose export returns at once: %.0f us\n", noop / 1e3);
    clear(bench_folder());
    return 0;
}
