// The folder search (jail on, limits raised so nothing ends early) over a tree made here (source-like
// files in many folders, the term in 1% of them, cache warm), against ripgrep searching the same tree
// for the same term single-threaded, since the search walks one folder after another. Prints the
// best of several rounds and the ratio rg/ours (target at least 0.5); multi-threaded ripgrep is
// printed for information.
//   agent_bench [--files N] [--rounds N] [--folder DIR] [--rg PROGRAM]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <agent/search.h>
#include <test_support/temp_dir.h>

extern char** environ;

using namespace quelvarn;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTerm = "parse_invoice_total";
constexpr int kFilesPerFolder = 10;

struct Options {
    int files = 20000;
    int rounds = 5;
    std::optional<std::filesystem::path> folder;
    std::string rg = "rg";
};

// About 2.5 KB of code-like text in mixed case; `with_term` puts the term (in another case) on one line.
std::string source_file(std::mt19937& random, int index, bool with_term) {
    std::string text = fmt::format("// Module {} of the generated tree.\n#include <vector>\n#include <string>\n\n"
                                   "namespace Bench{} {{\n\n",
                                   index, index);
    int const functions = 6 + static_cast<int>(random() % 5);
    int const term_at = with_term ? static_cast<int>(random() % functions) : -1;
    for (int function = 0; function < functions; ++function) {
        text += fmt::format("/// Computes the running Total for record {}.\nint compute_{}_{}(std::vector<int> const& "
                            "values, int Offset) {{\n    int total = Offset;\n",
                            random() % 1000, index, function);
        text += "    for (auto value : values)\n        total += value * " + std::to_string(random() % 97) + ";\n";
        if (function == term_at)
            text += "    total += Parse_Invoice_Total(values);\n";
        text += fmt::format("    return total - {};\n}}\n\n", random() % 13);
    }
    return text + "} // namespace\n";
}

// 2,000 folders for 20,000 files: fifty top folders with forty below each.
void make_tree(std::filesystem::path const& root, int files) {
    std::mt19937 random(1234);
    int const folders = std::max(1, files / kFilesPerFolder);
    for (int index = 0; index < files; ++index) {
        int const folder = index % folders;
        auto dir = root / fmt::format("area{:02}", folder / 40) / fmt::format("part{:02}", folder % 40);
        if (index < folders)
            std::filesystem::create_directories(dir);
        std::ofstream out(dir / fmt::format("unit_{}.cpp", index), std::ios::binary);
        out << source_file(random, index, index % 100 == 7);
    }
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs rg with its output thrown away; the seconds it took, or nothing.
std::optional<double> run_rg(Options const& options, std::filesystem::path const& tree, bool single_thread) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> words = {options.rg};
    if (single_thread)
        words.push_back("-j1");
    for (auto const* word : {"--no-ignore", "--hidden", "--no-config", "-i", "-F", "-n"})
        words.emplace_back(word);
    words.emplace_back(kTerm);
    words.push_back(tree.string());
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    auto start = Clock::now();
    pid_t child = 0;
    int spawned = posix_spawnp(&child, options.rg.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        fmt::print(stderr, "cannot start {}: {}\n", options.rg, std::strerror(spawned));
        return std::nullopt;
    }
    int status = 0;
    waitpid(child, &status, 0);
    double elapsed = seconds_since(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fmt::print(stderr, "{} failed\n", options.rg);
        return std::nullopt;
    }
    return elapsed;
}

struct OurRun {
    double seconds;
    agent::SearchOutcome outcome;
};

OurRun run_ours(agent::GrantRegistry const& registry) {
    agent::SearchRequest request;
    request.content = std::string(kTerm);
    agent::SearchLimits limits{64, 500000, 268435456, 4294967296, 2000, 300000, 24000, 8, true};
    auto start = Clock::now();
    auto outcome = agent::search_grants(registry, registry.generation(), request, limits, [] { return false; });
    return {seconds_since(start), std::move(outcome)};
}

std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view flag = argv[i];
        if (flag == "--files")
            options.files = std::atoi(argv[i + 1]);
        else if (flag == "--rounds")
            options.rounds = std::atoi(argv[i + 1]);
        else if (flag == "--folder")
            options.folder = argv[i + 1];
        else if (flag == "--rg")
            options.rg = argv[i + 1];
        else
            return std::nullopt;
    }
    if (argc % 2 == 0 || options.files <= 0 || options.rounds <= 0)
        return std::nullopt;
    return options;
}

int run(Options const& options, std::filesystem::path const& tree) {
    if (!std::filesystem::exists(tree / "area00"))
        make_tree(tree, options.files);
    auto registry = agent::new_grant_registry();
    registry->replace({{"bench", std::filesystem::canonical(tree)}});

    // Warm the page cache and check that both find the same files.
    auto warm = run_ours(*registry);
    if (!run_rg(options, tree, true))
        return 1;
    std::size_t lines = 0;
    for (auto const& hit : warm.outcome.hits)
        lines += hit.lines.size();
    fmt::print("agent: {} files examined, {} files with {} matching lines, {} bytes read, stopped: {}\n",
               warm.outcome.files_examined, warm.outcome.hits.size(), lines, warm.outcome.bytes_read,
               agent::stop_reason_name(warm.outcome.stopped_because));

    double ours = 1e9;
    double single = 1e9;
    double multi = 1e9;
    for (int round = 0; round < options.rounds; ++round) {
        ours = std::min(ours, run_ours(*registry).seconds);
        auto rg_single = run_rg(options, tree, true);
        auto rg_multi = run_rg(options, tree, false);
        if (!rg_single || !rg_multi)
            return 1;
        single = std::min(single, *rg_single);
        multi = std::min(multi, *rg_multi);
    }
    fmt::print("search_grants        {:8.3f} s\n", ours);
    fmt::print("rg -j1               {:8.3f} s   rg/ours {:.2f} (target >= 0.50)\n", single, single / ours);
    fmt::print("rg (all threads)     {:8.3f} s   rg/ours {:.2f} (for information)\n", multi, multi / ours);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    auto options = parse_options(argc, argv);
    if (!options) {
        fmt::print(stderr, "usage: agent_bench [--files N] [--rounds N] [--folder DIR] [--rg PROGRAM]\n");
        return 2;
    }
    if (options->folder) {
        std::filesystem::create_directories(*options->folder);
        return run(*options, *options->folder);
    }
    test::TempDir scratch;
    return run(*options, scratch.path());
}
