// Model files arriving on disk, against the command-line tools doing the same job in the same run:
// - `quelvarn-desktop model download` of a 2 GiB catalogue model from the loopback HTTPS stand-in hub
//   (pinned to the hub's commit, verified by its digest), as a whole process, against
//   `curl --cacert CA -o FILE URL && sync FILE && openssl dgst -sha256 FILE`; both sides' processor time
//   (the process and the children it waited for, not the stand-in's threads) and wall time;
// - `quelvarn-desktop model import` of a 2 GiB file (one pass copying and hashing), as a whole process,
//   against `cp`, `sync FILE` and `openssl dgst -sha256` of the copy.
// Every file lives in one folder, so both sides write to the same disk. The sides of a row run in
// alternating pairs and the row reports the median of the per-pair ratios; both sides of an import pair
// run on the same two processors (ours hashes beside its copy), since a processor here can run at half
// speed for minutes and the digest is most of either side's work. Targets: the download at most
// 1.2x the peer's processor time and at most 1.0x its wall time; the import at most 0.7x the peer's wall
// time and at most its processor time.
// Run by hand or through scripts/bench:
//   models_transfer_bench [download pairs] [import pairs] [quelvarn-desktop]
// Defaults: 5 and 7 pairs (0 skips that row; the import, whose time turns on the disk, takes more), the
// program of this build tree.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <models/catalog.h>
#include <platform/subprocess.h>
#include <test_support/gguf_writer.h>
#include <test_support/stand_in_hub.h>

#include <bench/child_run.h>
#include <bench/commands.h>
#include <bench/pairs.h>
#include <bench/random_file.h>
#include <bench/scratch_folder.h>

#include "test_paths.h"

namespace {

namespace fs = std::filesystem;
using namespace quelvarn;

constexpr std::uint64_t kMib = 1 << 20;
// The catalogue entry of about 2 GiB; the stand-in publishes a random file of its exact size in its place.
constexpr char kModelId[] = "ministral-3-3b-instruct-2512-q4_k_m";

fs::path bench_folder() {
    return bench::scratch_folder("transfer");
}

// The entry's address taken apart: "{hub}/{owner}/{repo}/resolve/{revision}/{file}".
struct HubAddress {
    std::string owner, repo, file;
};

std::optional<HubAddress> hub_address(std::string const& url, std::string const& hub) {
    if (!url.starts_with(hub + "/"))
        return std::nullopt;
    auto const path = url.substr(hub.size() + 1);
    auto const first = path.find('/');
    auto const resolve = path.find("/resolve/");
    if (first == std::string::npos || resolve == std::string::npos || resolve <= first)
        return std::nullopt;
    auto const file = path.find('/', resolve + 9);
    if (file == std::string::npos)
        return std::nullopt;
    return HubAddress{path.substr(0, first), path.substr(first + 1, resolve - first - 1), path.substr(file + 1)};
}

// The most either ratio may be: ours / theirs in wall time and in processor time.
struct Limits {
    double wall;
    double cpu;
};

// A row's figures with its wall and processor targets; false, with both not measured, when a run failed.
bool report_row(std::optional<bench::PairFigures> const& figures, std::string const& title, std::string const& ours,
                std::string const& theirs, Limits limits) {
    if (!figures) {
        bench::report_not_measured(ours + " wall / " + theirs, bench::Target::at_most(limits.wall),
                                   title + ": a run failed");
        bench::report_not_measured(ours + " cpu / " + theirs, bench::Target::at_most(limits.cpu),
                                   title + ": a run failed");
        return false;
    }
    bench::print_pairs(title, ours + " wall / " + theirs, *figures, bench::RatioKind::Time,
                       bench::Target::at_most(limits.wall));
    bench::report_figure(ours + " cpu / " + theirs, bench::spread(figures->cpu_ratios).median,
                         bench::Target::at_most(limits.cpu));
    return true;
}

bool download_row(int pairs, std::string const& desktop) {
    auto hub = test::StandInHub::start();
    if (!hub) {
        std::printf("the stand-in hub did not start: %s\n", hub.error().display().c_str());
        return false;
    }
    // Read by the catalogue below and by both sides' processes.
    ::setenv("QUELVARN_HUB_URL", (*hub)->base_url().c_str(), 1);
    ::setenv("QUELVARN_CA_FILE", (*hub)->ca_file().c_str(), 1);
    auto const entry = models::find_catalog_entry(kModelId);
    auto const address = entry ? hub_address(*entry->download_url, (*hub)->base_url()) : std::nullopt;
    if (!address || !entry->file_size_bytes) {
        std::printf("the catalogue has no %s on the hub\n", kModelId);
        return false;
    }
    auto const body = bench::random_file(bench_folder() / "hub-file.gguf", *entry->file_size_bytes);
    (*hub)->publish(address->owner, address->repo, {{address->file, {}, body}});

    auto const data = bench_folder() / "data";
    auto const copy = bench_folder() / "curl.bin";
    auto const environment = platform::environment_with({{"HOME", (bench_folder() / "home").string()}});
    fs::create_directories(bench_folder() / "home");
    auto const ours = bench::program_side({desktop, "--data-dir", data.string(), "model", "download", kModelId},
                                          environment, [&] { fs::remove_all(data / "models"); });
    auto const theirs =
        bench::program_side({"sh", "-c",
                             bench::curl_download_command((*hub)->ca_file(), *entry->download_url, copy) +
                                 " && openssl dgst -sha256 '" + copy.string() + "'"},
                            environment, [&] { fs::remove(copy); });
    auto figures = bench::run_pairs(ours, theirs, pairs, bench::RatioKind::Time);
    fs::remove_all(data);
    fs::remove(copy);
    return report_row(figures, "model download of 2 GiB, whole process, against curl + sync + openssl dgst -sha256",
                      "model download", "curl + sync + openssl", {1.0, 1.2});
}

// A model whose one tensor holds the random bytes (a file with no tensors is no model to import).
fs::path import_source() {
    auto header = test::GgufWriter()
                      .text("general.architecture", "llama")
                      .text("tokenizer.chat_template", "{{ messages }}")
                      .header_for_file(2048 * kMib);
    return bench::random_file(bench_folder() / "bench-model-weights.gguf", 2048 * kMib, header);
}

bool import_row(int pairs, std::string const& desktop) {
    auto const source = import_source();
    auto const data = bench_folder() / "import-data";
    auto const copy = bench_folder() / "cp-copy.gguf";
    auto const environment = platform::environment_with({{"HOME", (bench_folder() / "home").string()}});
    fs::create_directories(bench_folder() / "home");
    auto const ours = bench::program_side({desktop, "--data-dir", data.string(), "model", "import", source.string()},
                                          environment, [&] { fs::remove_all(data / "models"); });
    auto const theirs =
        bench::program_side({"sh", "-c",
                             "cp '" + source.string() + "' '" + copy.string() + "' && sync '" + copy.string() +
                                 "' && openssl dgst -sha256 '" + copy.string() + "' >/dev/null"},
                            environment, [&] { fs::remove(copy); });
    auto figures = bench::run_pairs(ours, theirs, pairs, bench::RatioKind::Time, bench::Placement::SameTwoProcessors);
    fs::remove_all(data);
    fs::remove(copy);
    return report_row(figures, "model import of 2 GiB, whole process, against cp + sync + openssl dgst -sha256",
                      "model import", "cp + sync + openssl dgst", {0.7, 1.0});
}

} // namespace

int main(int argc, char** argv) {
    int const download_pairs = argc > 1 ? std::max(0, std::atoi(argv[1])) : 5;
    int const import_pairs = argc > 2 ? std::max(0, std::atoi(argv[2])) : 7;
    std::string const desktop = argc > 3 ? argv[3] : QUELVARN_BENCH_DESKTOP;
    bool all = download_pairs == 0 || download_row(download_pairs, desktop);
    all = (import_pairs == 0 || import_row(import_pairs, desktop)) && all;
    bench::remove_scratch_folder("transfer");
    return all ? 0 : 1;
}
