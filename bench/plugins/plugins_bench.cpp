// Installing a 512-file, 64 MiB package next to `cp -r` plus `openssl dgst -sha256` of its entry on the
// same disk (target: at most 1.5 times their time; openssl, like our digest, uses the processor's SHA
// instructions), and a compute-heavy export run through call_plugin_entry next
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
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <bench/pairs.h>
#include <bench/scratch_folder.h>
#include <core/fd.h>
#include <plugin_host/run.h>
#include <plugins/install.h>
#include <test_support/plugin_package.h>

#include "test_paths.h"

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

bool install_row(int pairs) {
    auto package = full_package();
    auto plugins_dir = bench_folder() / "data" / "plugins";
    std::optional<plugins::PluginRegistry> registry;
    bench::Side ours{[&] {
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
    auto command = "cp -r '" + package.string() + "' '" + copy.string() + "' && openssl dgst -sha256 '" +
                   (copy / "plugin.wasm").string() + "' >/dev/null";
    auto const theirs = bench::shell_side(command, [&] { clear(copy); });
    bool done = bench::compare_in_pairs("install of 512 files, 64 MiB against cp -r + openssl dgst -sha256",
                                        "plug-in install / cp -r + openssl dgst", ours, theirs, pairs,
                                        bench::RatioKind::Time, bench::Target::at_most(1.5));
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
    bench::Side ours{{}, [] { return call_export("run"); }};
    auto const theirs =
        bench::shell_side(std::string("wasm-interp --run-all-exports '") + QUELVARN_COMPUTE_WASM + "' >/dev/null");
    return bench::compare_in_pairs("compute export through call_plugin_entry against wasm-interp --run-all-exports",
                                   "plug-in compute, speed of wasm-interp / ours", ours, theirs, pairs,
                                   bench::RatioKind::Speed, bench::Target::at_least(0.95));
}

bool noop_row() {
    constexpr int kRuns = 200;
    std::vector<double> micros;
    for (int run = 0; run < kRuns; ++run) {
        auto ms = bench::time_side({{}, [] { return call_export("noop"); }});
        if (!ms)
            return false;
        micros.push_back(ms->wall_ms * 1000.0);
    }
    std::printf("a run whose export returns at once (%d runs; median [min .. max])\n", kRuns);
    std::printf("  us           %s\n", bench::shown(bench::spread(micros), 2).c_str());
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
