// The plug-in commands as a user runs them, each a whole quelvarn-desktop process against the tool a
// user would pick instead:
//   - `plugin install` of a 512-file, 64 MiB package next to `cp -r` plus `openssl dgst -sha256` of its
//     entry on the same disk (target: at most 1.5 times their time; openssl, like our digest, uses the
//     processor's SHA instructions);
//   - `plugin run` of a compute-heavy capability next to wabt's own `wasm-interp` running the same module
//     file, its two output calls answered by dummies (target: speed ratio at least 0.95; the command also
//     starts the program, opens the data folder and checks the module's digest).
// Diagnostics without a target: the same export called in this process (the interpreter alone), and the
// command running a capability that answers at once (what a run costs beyond the interpreter).
//
// The two sides of a row run in turn, their order swapped every pair; a row shows the medians with
// [min .. max] and the median of the per-pair ratios, so a loaded machine shows as spread rather than
// as a gap; the same for processor time (this process plus the children it waited for), which a
// loaded machine disturbs less.
//
//   plugins_bench [install pairs] [run pairs]      defaults: 11 and 7; 0 skips that row

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <bench/child_run.h>
#include <bench/pairs.h>
#include <bench/scratch_folder.h>
#include <core/fd.h>
#include <platform/subprocess.h>
#include <plugin_host/run.h>
#include <plugins/install.h>
#include <test_support/plugin_package.h>

#include "test_paths.h"

namespace {

namespace fs = std::filesystem;
using namespace quelvarn;
using Command = std::vector<std::string>;

fs::path bench_folder() {
    static fs::path const folder = bench::scratch_folder("plugins");
    return folder;
}

fs::path data_dir() {
    return bench_folder() / "data";
}

// HOME inside the bench's folder, so that nothing of the user's own data is touched.
std::vector<std::string> const& child_environment() {
    static auto const environment = platform::environment_with(
        {{"HOME", bench_folder().string()}, {"XDG_DATA_HOME", (bench_folder() / "share").string()}});
    return environment;
}

Command desktop(Command words) {
    words.insert(words.begin(), {QUELVARN_BENCH_DESKTOP, "--data-dir", data_dir().string()});
    return words;
}

bool run_desktop(Command words) {
    auto command = desktop(std::move(words));
    return bench::wait_child(bench::start_child(command, child_environment()), command.front()).has_value();
}

void clear(fs::path const& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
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

bool install_row(int pairs) {
    auto package = full_package();
    auto ours = bench::program_side(desktop({"plugin", "install", package.string()}), child_environment(),
                                    [] { clear(data_dir() / "plugins"); });
    auto copy = bench_folder() / "copy";
    auto command = "cp -r '" + package.string() + "' '" + copy.string() + "' && openssl dgst -sha256 '" +
                   (copy / "plugin.wasm").string() + "' >/dev/null";
    auto const theirs = bench::shell_side(command, [&] { clear(copy); });
    bool done = bench::compare_in_pairs("plugin install of 512 files, 64 MiB against cp -r + openssl dgst -sha256",
                                        "plugin install / cp -r + openssl dgst", ours, theirs, pairs,
                                        bench::RatioKind::Time, bench::Target::at_most(1.5));
    clear(data_dir() / "plugins");
    clear(copy);
    return done;
}

std::string const& compute_module() {
    static std::string const bytes = core::read_file(QUELVARN_COMPUTE_WASM).value();
    return bytes;
}

// The compute plug-in installed, enabled and ready to run.
bool install_compute_plugin() {
    auto package = bench_folder() / "compute";
    test::PluginPackageWriter::wasm_package(
        package, {.id = "compute", .entrypoint = "compute.wasm", .capabilities = {{"run", ""}, {"noop", ""}}},
        compute_module());
    return run_desktop({"plugin", "install", package.string()}) && run_desktop({"plugin", "enable", "compute"});
}

constexpr char kRunFigure[] = "plugin run, speed of wasm-interp / ours";

constexpr bench::Target kRunTarget = bench::Target::at_least(0.95);

bool run_row(int pairs) {
    auto ours = bench::program_side(desktop({"plugin", "run", "compute", "run", ""}), child_environment());
    auto theirs = bench::program_side(
        {"wasm-interp", "--dummy-import-func", "--run-all-exports", QUELVARN_COMPUTE_WASM}, child_environment());
    return bench::compare_in_pairs("plugin run of a compute-heavy capability against wasm-interp on the same module",
                                   kRunFigure, ours, theirs, pairs, bench::RatioKind::Speed, kRunTarget);
}

// A row without a target: its figures, and no "figure:" line for the table.
bool diagnostic_pairs(std::string_view title, bench::Side const& ours, bench::Side const& theirs, int pairs,
                      bench::RatioKind kind) {
    auto figures = bench::run_pairs(ours, theirs, pairs, kind);
    if (!figures) {
        std::printf("diagnostic, %.*s: a run failed\n", static_cast<int>(title.size()), title.data());
        return false;
    }
    std::printf("diagnostic, %.*s (%zu pairs; median [min .. max])\n", static_cast<int>(title.size()), title.data(),
                figures->ratios.size());
    std::printf("  ours ms      %s\n", bench::shown(bench::spread(figures->ours_ms), 2).c_str());
    std::printf("  theirs ms    %s\n", bench::shown(bench::spread(figures->theirs_ms), 2).c_str());
    std::printf("  %-12s %s\n", kind == bench::RatioKind::Speed ? "speed ratio" : "time ratio",
                bench::shown(bench::spread(figures->ratios), 2).c_str());
    return true;
}

bool call_export(char const* name) {
    plugin_host::PluginLimits limits;
    auto session = plugin_host::new_plugin_session("bench", {}, nullptr, limits);
    auto output = plugin_host::call_plugin_entry(limits, compute_module(), name, "{}", session);
    if (!output)
        std::printf("%s failed: %s\n", name, output.error().text.c_str());
    return output.has_value();
}

bool diagnostics(int pairs) {
    auto interpreter = diagnostic_pairs(
        "the compute export called in this process against wasm-interp", {{}, [] { return call_export("run"); }},
        bench::program_side({"wasm-interp", "--dummy-import-func", "--run-all-exports", QUELVARN_COMPUTE_WASM},
                            child_environment()),
        pairs, bench::RatioKind::Speed);
    auto quick = diagnostic_pairs(
        "plugin run of a capability that answers at once against wasm-interp loading the module",
        bench::program_side(desktop({"plugin", "run", "compute", "noop", ""}), child_environment()),
        bench::program_side({"wasm-interp", "--dummy-import-func", QUELVARN_COMPUTE_WASM}, child_environment()), pairs,
        bench::RatioKind::Time);
    return interpreter && quick;
}

} // namespace

int main(int argc, char** argv) {
    int const install_pairs = argc > 1 ? std::max(0, std::atoi(argv[1])) : 11;
    int const run_pairs = argc > 2 ? std::max(0, std::atoi(argv[2])) : 7;
    bool all = install_pairs == 0 || install_row(install_pairs);
    if (run_pairs > 0) {
        if (install_compute_plugin()) {
            all = run_row(run_pairs) && all;
            all = diagnostics(run_pairs) && all;
        } else {
            bench::report_not_measured(kRunFigure, kRunTarget, "the compute plug-in could not be installed");
            all = false;
        }
    }
    bench::remove_scratch_folder("plugins");
    return all ? 0 : 1;
}
