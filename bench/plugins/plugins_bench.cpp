// Installing a 512-file, 64 MiB package next to `cp -r` plus `sha256sum` of its entry on the same disk
// (target: at most 1.5 times their time), and a compute-heavy export run through call_plugin_entry next
// to `wasm-interp --run-all-exports` on the same module (target: speed ratio at least 0.95), with the
// cost of a run whose export returns at once.
//
// The two sides of a row run in turn, their order swapped every pair; a row shows the medians with
// [min .. max] and the median of the per-pair ratios, so a loaded machine shows as spread rather than
// as a gap; the same for processor time (this process plus the children it waited for), which a
// loaded machine disturbs less.
//
//   plugins_bench [install pairs] [compute pairs]      defaults: 11 and 7; 0 skips that row

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <time.h>

#include <bench/scratch_folder.h>
#include <core/fd.h>
#include <plugin_host/run.h>
#include <plugins/install.h>
#include <test_support/plugin_package.h>

#include "test_paths.h"

namespace {

namespace fs = std::filesystem;
using namespace quelvarn;
using Clock = std::chrono::steady_clock;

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

// One side of a row: `prepare` runs untimed before each `measured`, which answers whether it worked.
struct Side {
    std::function<void()> prepare;
    std::function<bool()> measured;
};

struct Sample {
    double wall_ms = 0;
    double cpu_ms = 0; // this process and the children it waited for
};

double cpu_ms_so_far() {
    timespec own{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &own);
    rusage children{};
    ::getrusage(RUSAGE_CHILDREN, &children);
    auto ms = [](timeval const& time) { return static_cast<double>(time.tv_sec) * 1e3 + time.tv_usec / 1e3; };
    return static_cast<double>(own.tv_sec) * 1e3 + static_cast<double>(own.tv_nsec) / 1e6 + ms(children.ru_utime) +
           ms(children.ru_stime);
}

std::optional<Sample> time_ms(Side const& side) {
    if (side.prepare)
        side.prepare();
    auto cpu_began = cpu_ms_so_far();
    auto began = Clock::now();
    if (!side.measured())
        return std::nullopt;
    return Sample{std::chrono::duration<double, std::milli>(Clock::now() - began).count(), cpu_ms_so_far() - cpu_began};
}

struct Figure {
    double median = 0;
    double low = 0;
    double high = 0;
};

Figure figure_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.front(), values.back()};
}

void print_figure(char const* label, Figure const& figure) {
    std::printf("  %-12s %.2f [%.2f .. %.2f]\n", label, figure.median, figure.low, figure.high);
}

// One warm-up of each side, then `pairs` pairs whose order alternates. The ratio is ours / theirs, or
// theirs / ours when `speed` (a speed ratio, higher is better).
bool measure_pairs(char const* title, Side const& ours, Side const& theirs, int pairs, bool speed, char const* target) {
    if (!time_ms(ours) || !time_ms(theirs)) {
        std::printf("%s: a warm-up run failed\n", title);
        return false;
    }
    std::vector<double> our_ms, their_ms, ratios, our_cpu, their_cpu, cpu_ratios;
    for (int pair = 0; pair < pairs; ++pair) {
        std::optional<Sample> mine, reference;
        if (pair % 2 == 0) {
            mine = time_ms(ours);
            reference = time_ms(theirs);
        } else {
            reference = time_ms(theirs);
            mine = time_ms(ours);
        }
        if (!mine || !reference) {
            std::printf("%s: a run failed\n", title);
            return false;
        }
        our_ms.push_back(mine->wall_ms);
        their_ms.push_back(reference->wall_ms);
        ratios.push_back(speed ? reference->wall_ms / mine->wall_ms : mine->wall_ms / reference->wall_ms);
        our_cpu.push_back(mine->cpu_ms);
        their_cpu.push_back(reference->cpu_ms);
        if (mine->cpu_ms > 0 && reference->cpu_ms > 0)
            cpu_ratios.push_back(speed ? reference->cpu_ms / mine->cpu_ms : mine->cpu_ms / reference->cpu_ms);
    }
    std::printf("%s (%d pairs; median [min .. max])\n", title, pairs);
    print_figure("ours ms", figure_of(our_ms));
    print_figure("theirs ms", figure_of(their_ms));
    print_figure(speed ? "speed ratio" : "time ratio", figure_of(ratios));
    print_figure("ours cpu ms", figure_of(our_cpu));
    print_figure("theirs cpu", figure_of(their_cpu));
    if (!cpu_ratios.empty())
        print_figure("cpu ratio", figure_of(cpu_ratios));
    std::printf("  target       %s\n", target);
    return true;
}

bool shell(std::string const& command) {
    return std::system(command.c_str()) == 0;
}

bool install_row(int pairs) {
    auto package = full_package();
    auto plugins_dir = bench_folder() / "data" / "plugins";
    std::optional<plugins::PluginRegistry> registry;
    Side ours{[&] {
                  clear(plugins_dir);
                  registry = plugins::restore_plugins_for_cli(plugins_dir).value();
              },
              [&] {
                  auto installed = plugins::install_plugin_package(*registry, package);
                  if (!installed)
                      std::printf("install failed: %s\n", installed.error().text.c_str());
                  return installed.has_value();
              }};
    auto copy = bench_folder() / "copy";
    auto command = "cp -r '" + package.string() + "' '" + copy.string() + "' && sha256sum '" +
                   (copy / "plugin.wasm").string() + "' >/dev/null";
    Side theirs{[&] { clear(copy); }, [&] { return shell(command); }};
    bool done = measure_pairs("install of 512 files, 64 MiB against cp -r + sha256sum", ours, theirs, pairs, false,
                              "time ratio <= 1.5");
    clear(plugins_dir);
    clear(copy);
    return done;
}

std::string const& compute_module() {
    static std::string const bytes = core::read_file(QUELVARN_COMPUTE_WASM).value();
    return bytes;
}

bool call_export(char const* name) {
    plugin_host::PluginLimits limits;
    auto session = plugin_host::new_plugin_session("bench", {}, nullptr, limits);
    auto output = plugin_host::call_plugin_entry(limits, compute_module(), name, "{}", session);
    if (!output)
        std::printf("%s failed: %s\n", name, output.error().text.c_str());
    return output.has_value();
}

bool compute_row(int pairs) {
    Side ours{{}, [] { return call_export("run"); }};
    Side theirs{
        {},
        [] { return shell(std::string("wasm-interp --run-all-exports '") + QUELVARN_COMPUTE_WASM + "' >/dev/null"); }};
    return measure_pairs("compute export through call_plugin_entry against wasm-interp --run-all-exports", ours, theirs,
                         pairs, true, "speed ratio >= 0.95");
}

bool noop_row() {
    constexpr int kRuns = 200;
    std::vector<double> micros;
    for (int run = 0; run < kRuns; ++run) {
        auto ms = time_ms({{}, [] { return call_export("noop"); }});
        if (!ms)
            return false;
        micros.push_back(ms->wall_ms * 1000.0);
    }
    std::printf("a run whose export returns at once (%d runs; median [min .. max])\n", kRuns);
    print_figure("us", figure_of(micros));
    return true;
}

} // namespace

int main(int argc, char** argv) {
    int const install_pairs = argc > 1 ? std::max(0, std::atoi(argv[1])) : 11;
    int const compute_pairs = argc > 2 ? std::max(0, std::atoi(argv[2])) : 7;
    bool all = install_pairs == 0 || install_row(install_pairs);
    if (compute_pairs > 0) {
        all = compute_row(compute_pairs) && all;
        all = noop_row() && all;
    }
    bench::remove_scratch_folder("plugins");
    return all ? 0 : 1;
}
