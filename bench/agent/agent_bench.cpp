// The folder search as a user runs it, against single-threaded ripgrep on the same tree and term:
// `quelvarn-desktop agent search TERM` over a grant of the tree against `rg -j1 -i -n TERM TREE`, both
// as whole processes in alternating pairs, both sides of a pair on one processor (each searches on one
// thread), page cache warm. Two trees, made once in --folder and kept
// there for the next run:
// - real text: the text files of the documentation below /usr/share/doc that --doc-list names (one
//   path a line; scripts/bench lists those of the packages scripts/setup installs, so every machine
//   that ran setup makes the same kind of tree), else every file there; compressed ones unpacked;
//   files over 256 KiB left out, so that the tree stays inside a question's byte limit. They are
//   copied, in sorted order, round after round until there are --doc-files of them;
// - generated: source-like files in many folders, the term in one file of 200.
// Before timing, each row checks that the command walked the whole tree (no limit ended it) and found
// the files rg finds. A row's figure is the median of its per-pair time ratios, target at most 1.2.
// The same search in this process (search_grants, no process start) is printed beside each row as a
// diagnostic without a target.
// One more row times `agent read` of a file that is one 4 MiB line of "%3D" (each one an assignment to
// the redactor) against `agent read` of one 4 MiB line of "a", both masked line by line; the target,
// at most 2, holds only while a line is redacted in time linear in its length.
//   agent_bench [--files N] [--doc-files N] [--pairs N] [--folder DIR] [--doc-list FILE] [--rg PROGRAM]
//               [--desktop PROGRAM]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <agent/search.h>
#include <bench/child_run.h>
#include <bench/pairs.h>
#include <bench/scratch_folder.h>
#include <platform/subprocess.h>

#include "test_paths.h"

using namespace quelvarn;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSourceTerm = "parse_invoice_total";
// In about one text file of a hundred below /usr/share/doc, in several cases.
constexpr std::string_view kProseTerm = "mutex";
constexpr int kFilesPerFolder = 10;
constexpr int kSourceTermEvery = 200;
constexpr std::uintmax_t kMaxDocFileBytes = 256 * 1024;
constexpr std::string_view kDocSource = "/usr/share/doc";
// Raised whenever what a tree holds changes, so that an older tree in the cache is made again.
constexpr int kTreeFormat = 2;

struct Options {
    int files = 20000;
    int doc_files = 10000;
    int pairs = 9;
    std::optional<fs::path> folder;
    std::optional<fs::path> doc_list;
    std::string rg = "rg";
    std::string desktop = QUELVARN_BENCH_DESKTOP;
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
void make_source_tree(fs::path const& root, int files) {
    std::mt19937 random(1234);
    int const folders = std::max(1, files / kFilesPerFolder);
    for (int index = 0; index < files; ++index) {
        int const folder = index % folders;
        auto dir = root / fmt::format("area{:02}", folder / 40) / fmt::format("part{:02}", folder % 40);
        if (index < folders)
            fs::create_directories(dir);
        std::ofstream out(dir / fmt::format("unit_{}.cpp", index), std::ios::binary);
        out << source_file(random, index, index % kSourceTermEvery == 7);
    }
}

// The regular files (not links) that the list names below /usr/share/doc, or all of them; sorted.
std::vector<fs::path> doc_sources(std::optional<fs::path> const& list) {
    std::vector<fs::path> candidates;
    if (list) {
        std::ifstream in(*list);
        for (std::string line; std::getline(in, line);)
            if (line.starts_with(kDocSource))
                candidates.emplace_back(line);
    } else {
        std::error_code error;
        for (fs::recursive_directory_iterator entry(kDocSource, error), end; !error && entry != end;
             entry.increment(error))
            candidates.push_back(entry->path());
    }
    std::vector<fs::path> files;
    for (auto const& path : candidates) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode))
            files.push_back(path);
    }
    std::ranges::sort(files);
    files.erase(std::unique(files.begin(), files.end()), files.end());
    return files;
}

// What a tree made from `sources` would hold: their names, sizes and times, and how many copies.
std::uint64_t fingerprint(std::vector<fs::path> const& sources, int files) {
    std::uint64_t hash = 14695981039346656037ULL;
    auto mix = [&](std::string_view text) {
        for (unsigned char c : text)
            hash = (hash ^ c) * 1099511628211ULL;
    };
    mix(fmt::format("{} {}\n", kTreeFormat, files));
    for (auto const& path : sources) {
        struct stat status {};
        ::lstat(path.c_str(), &status);
        mix(fmt::format("{} {} {}\n", path.native(), status.st_size, status.st_mtim.tv_sec));
    }
    return hash;
}

// The program as a path: a name without a slash is looked up in PATH; unchanged when not found.
std::string program_path(std::string const& program) {
    if (program.find('/') != std::string::npos)
        return program;
    std::string_view path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    while (!path.empty()) {
        auto const folder = path.substr(0, path.find(':'));
        auto candidate = fs::path(folder) / program;
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
        path.remove_prefix(std::min(path.size(), folder.size() + 1));
    }
    return program;
}

// The file's text (unpacked when it ends in .gz); nothing when it is empty, binary or too large.
std::optional<std::string> doc_text(fs::path const& path) {
    std::string bytes;
    if (path.extension() == ".gz") {
        static auto const gzip = program_path("gzip");
        auto unpacked = platform::run_and_collect(gzip, {"-dc", path.string()});
        if (!unpacked || !unpacked->status.success())
            return std::nullopt;
        bytes = std::move(unpacked->output);
    } else {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
        if (!in && !in.eof())
            return std::nullopt;
    }
    if (bytes.empty() || bytes.size() > kMaxDocFileBytes || bytes.find('\0') != std::string::npos)
        return std::nullopt;
    return bytes;
}

// copyNN/<the file's own folders>/<its name without .gz>, until `files` files are written; false when
// the sources hold no text.
bool make_doc_tree(fs::path const& root, std::vector<fs::path> const& sources, int files) {
    struct TextFile {
        fs::path relative;
        std::string bytes;
    };
    std::vector<TextFile> texts;
    for (auto const& path : sources) {
        auto bytes = doc_text(path);
        if (!bytes)
            continue;
        auto relative = path.lexically_relative(kDocSource);
        if (relative.extension() == ".gz")
            relative.replace_extension();
        texts.push_back({std::move(relative), std::move(*bytes)});
    }
    if (texts.empty())
        return false;
    for (int index = 0; index < files; ++index) {
        auto const& text = texts[static_cast<std::size_t>(index) % texts.size()];
        auto path = root / fmt::format("copy{:02}", index / texts.size()) / text.relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text.bytes;
    }
    return true;
}

// The tree `name` in `folder`, made under a temporary name and renamed when whole, so that a run that
// was stopped halfway leaves nothing that looks made. Older trees of the same `family` are removed.
std::optional<fs::path> cached_tree(fs::path const& folder, std::string_view family, std::string const& name,
                                    std::function<bool(fs::path const&)> const& make) {
    auto const tree = folder / name;
    if (fs::exists(tree))
        return tree;
    std::error_code ignored;
    for (auto const& entry : fs::directory_iterator(folder, ignored))
        if (entry.path().filename().string().starts_with(family))
            fs::remove_all(entry.path(), ignored);
    auto const partial = folder / fmt::format("{}.partial-{}", name, ::getpid());
    fs::create_directories(partial);
    if (!make(partial)) {
        fs::remove_all(partial, ignored);
        return std::nullopt;
    }
    fs::rename(partial, tree);
    return tree;
}

using Command = std::vector<std::string>;

bool run_quietly(Command const& command) {
    auto const shown = command.front();
    return bench::wait_child(bench::start_child(command, platform::environment_with({})), shown).has_value();
}

Command rg_command(Options const& options, fs::path const& tree, std::string_view term) {
    return {options.rg, "-j1", "-i", "-n", "--no-config", "--no-ignore", "--hidden", std::string(term), tree.string()};
}

// The files rg finds; nothing when it cannot run.
std::optional<std::size_t> rg_file_count(Options const& options, fs::path const& tree, std::string_view term) {
    auto listed = platform::run_and_collect(
        options.rg, {"-j1", "-i", "-l", "--no-config", "--no-ignore", "--hidden", std::string(term), tree.string()});
    if (!listed || listed->status.code_or_minus_one() > 1)
        return std::nullopt;
    return static_cast<std::size_t>(std::ranges::count(listed->output, '\n'));
}

// The command's last line: "N file(s), M examined, B bytes read, T ms, stopped: REASON".
struct CommandSummary {
    std::size_t files = 0;
    std::string stopped;
};

std::optional<CommandSummary> command_summary(Command const& command) {
    auto ran = platform::run_and_collect(command.front(), Command(command.begin() + 1, command.end()));
    if (!ran || !ran->status.success()) {
        fmt::print(stderr, "{}: {}\n", command.front(),
                   ran ? ran->status.describe() + " " + ran->error : "cannot start");
        return std::nullopt;
    }
    std::string_view output = ran->output;
    while (output.ends_with('\n'))
        output.remove_suffix(1);
    auto const line = output.substr(output.rfind('\n') + 1); // npos + 1 is 0
    auto const stopped = line.find("stopped: ");
    if (stopped == std::string_view::npos)
        return std::nullopt;
    CommandSummary summary;
    summary.files = static_cast<std::size_t>(std::strtoull(std::string(line).c_str(), nullptr, 10));
    summary.stopped = std::string(line.substr(stopped + 9));
    return summary;
}

// A data folder of its own with the one grant, so that the command searches this tree only.
std::optional<fs::path> granted_data_folder(Options const& options, fs::path const& scratch, fs::path const& tree,
                                            std::string_view name) {
    auto const data = scratch / fmt::format("data-{}", name);
    if (!run_quietly({options.desktop, "--data-dir", data.string(), "agent", "allow", tree.string()}))
        return std::nullopt;
    return data;
}

// The walk in this process with the question's limits, for the diagnostic beside a row.
void print_in_process(Options const& options, fs::path const& tree, std::string_view term, std::string_view title) {
    auto registry = agent::new_grant_registry();
    registry->replace({{"bench", fs::canonical(tree)}});
    bench::Side ours{
        {}, [&] {
            agent::SearchRequest request;
            request.content = std::string(term);
            return !agent::search_grants(*registry, registry->generation(), request, agent::question_run_limits(), [] {
                        return false;
                    }).hits.empty();
        }};
    bench::Side theirs{{}, [&] { return run_quietly(rg_command(options, tree, term)); }};
    auto figures =
        bench::run_pairs(ours, theirs, options.pairs, bench::RatioKind::Time, bench::Placement::SameProcessor);
    if (!figures) {
        fmt::print("diagnostic, {}: a run failed\n", title);
        return;
    }
    fmt::print("diagnostic (no target), search_grants in this process / rg -j1 -i, {}: time ratio {}, ours ms {}\n",
               title, bench::shown(bench::spread(figures->ratios), 2),
               bench::shown(bench::spread(figures->ours_ms), 2));
    std::fflush(stdout);
}

struct Row {
    std::string_view label; // names its data folder
    std::string title;
    std::string_view figure;
};

// Every row's target: at most this ratio of rg's time.
constexpr bench::Target kRowTarget = bench::Target::at_most(1.2);

// A row that cannot be measured: its figure line says so, with why.
bool not_measured(Row const& row, std::string const& why) {
    bench::report_not_measured(row.figure, kRowTarget, fmt::format("{}: {}", row.title, why));
    return false;
}

bool compare(Options const& options, fs::path const& scratch, fs::path const& tree, std::string_view term,
             Row const& row) {
    auto const& title = row.title;
    auto data = granted_data_folder(options, scratch, tree, row.label);
    if (!data)
        return not_measured(row, fmt::format("the folder could not be granted with {}", options.desktop));
    Command const ours = {options.desktop, "--data-dir", data->string(), "agent", "search", std::string(term)};
    auto summary = command_summary(ours);
    auto rg_files = rg_file_count(options, tree, term);
    if (!summary || !rg_files)
        return not_measured(row, fmt::format("{} could not be run", summary ? options.rg : options.desktop));
    fmt::print("{}: the command found {} file(s), stopped: {}; rg found {}\n", title, summary->files, summary->stopped,
               *rg_files);
    if (summary->stopped != "finished" || summary->files != *rg_files)
        return not_measured(row, "the two searches did not do the same work");
    bench::Side mine{{}, [&] { return run_quietly(ours); }};
    bench::Side theirs{{}, [&] { return run_quietly(rg_command(options, tree, term)); }};
    bool const measured = bench::compare_in_pairs(
        fmt::format("agent search (the command) against rg -j1 -i, {}", title), row.figure, mine, theirs, options.pairs,
        bench::RatioKind::Time, kRowTarget, bench::Placement::SameProcessor);
    print_in_process(options, tree, term, title);
    return measured;
}

// agent read of a line of assignments against a plain line of the same length.
bool compare_long_lines(Options const& options, fs::path const& scratch) {
    constexpr std::size_t kLineBytes = 4 * 1024 * 1024;
    auto const tree = scratch / "long-lines";
    fs::create_directories(tree);
    std::string encoded;
    encoded.reserve(kLineBytes + 1);
    while (encoded.size() + 3 <= kLineBytes)
        encoded += "%3D";
    std::ofstream(tree / "encoded.txt", std::ios::binary) << encoded << '\n';
    std::ofstream(tree / "plain.txt", std::ios::binary) << std::string(encoded.size(), 'a') << '\n';
    auto data = granted_data_folder(options, scratch, tree, "long-lines");
    if (!data) {
        fmt::print("long lines: the folder could not be granted with {}\n", options.desktop);
        return false;
    }
    auto read = [&](std::string_view name) {
        return Command{options.desktop, "--data-dir", data->string(), "agent", "read", std::string(name)};
    };
    bench::Side mine{{}, [&] { return run_quietly(read("encoded.txt")); }};
    bench::Side theirs{{}, [&] { return run_quietly(read("plain.txt")); }};
    return bench::compare_in_pairs("agent read of one 4 MiB line of %3D against one of a",
                                   "agent read, a line of "
                                   "assignments / a plain line",
                                   mine, theirs, options.pairs, bench::RatioKind::Time, bench::Target::at_most(2.0),
                                   bench::Placement::SameProcessor);
}

std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view flag = argv[i];
        if (flag == "--files")
            options.files = std::atoi(argv[i + 1]);
        else if (flag == "--doc-files")
            options.doc_files = std::atoi(argv[i + 1]);
        else if (flag == "--pairs")
            options.pairs = std::atoi(argv[i + 1]);
        else if (flag == "--folder")
            options.folder = argv[i + 1];
        else if (flag == "--doc-list")
            options.doc_list = argv[i + 1];
        else if (flag == "--rg")
            options.rg = argv[i + 1];
        else if (flag == "--desktop")
            options.desktop = argv[i + 1];
        else
            return std::nullopt;
    }
    if (argc % 2 == 0 || options.files <= 0 || options.doc_files < 0 || options.pairs <= 0)
        return std::nullopt;
    return options;
}

int run(Options const& options, fs::path const& folder, fs::path const& scratch) {
    // The command's own data and log folders stay in the scratch folder.
    ::setenv("HOME", scratch.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (scratch / ".local/share").c_str(), 1);
    bool all = true;
    if (options.doc_files > 0) {
        auto const sources = doc_sources(options.doc_list);
        auto const name = fmt::format("text-{}-{:016x}", options.doc_files, fingerprint(sources, options.doc_files));
        auto doc = cached_tree(folder, "text-", name,
                               [&](fs::path const& root) { return make_doc_tree(root, sources, options.doc_files); });
        Row const row{"text", fmt::format("{} text files from {}", options.doc_files, kDocSource),
                      "agent search command, real text / rg -j1 -i"};
        all = (doc ? compare(options, scratch, *doc, kProseTerm, row)
                   : not_measured(row, fmt::format("no text files below {}", kDocSource))) &&
              all;
    }
    auto source = cached_tree(folder, "source-", fmt::format("source-{}-v{}", options.files, kTreeFormat),
                              [&](fs::path const& root) {
                                  make_source_tree(root, options.files);
                                  return true;
                              });
    all = source &&
          compare(options, scratch, *source, kSourceTerm,
                  {"source", fmt::format("{} generated source files", options.files),
                   "agent search command, generated source / rg -j1 -i"}) &&
          all;
    all = compare_long_lines(options, scratch) && all;
    return all ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    auto options = parse_options(argc, argv);
    if (options)
        options->rg = program_path(options->rg);
    if (!options || options->desktop.empty()) {
        fmt::print(stderr, "usage: agent_bench [--files N] [--doc-files N] [--pairs N] [--folder DIR] [--doc-list "
                           "FILE] [--rg PROGRAM] [--desktop PROGRAM]\n");
        return 2;
    }
    auto const scratch = bench::scratch_folder("agent");
    auto const folder = options->folder.value_or(scratch / "trees");
    fs::create_directories(folder);
    int const status = run(*options, folder, scratch);
    bench::remove_scratch_folder("agent");
    return status;
}
