// The folder search (jail on, limits raised so nothing ends early) against ripgrep searching the same
// tree for the same term single-threaded, since the search walks one folder after another; page cache
// warm. Two trees:
// - real text: the text files below /usr/share/doc (compressed ones unpacked), copied round after
//   round until there are --doc-files of them, searched for a word of ordinary prose;
// - generated: source-like files in many folders, the term in 1% of them.
// Each row runs the two in alternating pairs and reports the median of the per-pair time ratios
// ours / rg -j1 (target at most 2); multi-threaded ripgrep is printed for information.
//   agent_bench [--files N] [--doc-files N] [--pairs N] [--folder DIR] [--rg PROGRAM]

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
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
#include <bench/pairs.h>
#include <test_support/temp_dir.h>

extern char** environ;

using namespace quelvarn;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSourceTerm = "parse_invoice_total";
// In a few percent of the files below /usr/share/doc, in both cases, as prose words are.
constexpr std::string_view kProseTerm = "maintainer";
constexpr int kFilesPerFolder = 10;
constexpr std::string_view kDocSource = "/usr/share/doc";

struct Options {
    int files = 20000;
    int doc_files = 10000;
    int pairs = 7;
    std::optional<fs::path> folder;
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
void make_source_tree(fs::path const& root, int files) {
    std::mt19937 random(1234);
    int const folders = std::max(1, files / kFilesPerFolder);
    for (int index = 0; index < files; ++index) {
        int const folder = index % folders;
        auto dir = root / fmt::format("area{:02}", folder / 40) / fmt::format("part{:02}", folder % 40);
        if (index < folders)
            fs::create_directories(dir);
        std::ofstream out(dir / fmt::format("unit_{}.cpp", index), std::ios::binary);
        out << source_file(random, index, index % 100 == 7);
    }
}

std::optional<std::string> file_bytes(fs::path const& path) {
    std::string bytes;
    if (path.extension() != ".gz") {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
        return in ? std::optional(std::move(bytes)) : std::nullopt;
    }
    FILE* pipe = ::popen(("gzip -dc '" + path.string() + "' 2>/dev/null").c_str(), "r");
    if (!pipe)
        return std::nullopt;
    char buffer[65536];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        bytes.append(buffer, got);
    return ::pclose(pipe) == 0 ? std::optional(std::move(bytes)) : std::nullopt;
}

// The text files below /usr/share/doc (no zero byte; .gz unpacked, keeping the name without .gz),
// in copyNN/<their own folders> until `files` files are written. Fewer when the source has none.
int make_doc_tree(fs::path const& root, int files) {
    struct TextFile {
        fs::path relative;
        std::string bytes;
    };
    std::vector<TextFile> texts;
    std::error_code error;
    for (fs::recursive_directory_iterator entry(kDocSource, error), end; !error && entry != end;
         entry.increment(error)) {
        if (!entry->is_regular_file(error) || entry->is_symlink(error))
            continue;
        auto bytes = file_bytes(entry->path());
        if (!bytes || bytes->empty() || bytes->find('\0') != std::string::npos)
            continue;
        auto relative = entry->path().lexically_relative(kDocSource);
        if (relative.extension() == ".gz")
            relative.replace_extension();
        texts.push_back({std::move(relative), std::move(*bytes)});
    }
    if (texts.empty())
        return 0;
    for (int index = 0; index < files; ++index) {
        auto const& text = texts[static_cast<std::size_t>(index) % texts.size()];
        auto path = root / fmt::format("copy{:02}", index / texts.size()) / text.relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text.bytes;
    }
    return files;
}

// Runs rg with its output thrown away; whether it ran and ended well (1, nothing found, counts too).
bool run_rg(Options const& options, fs::path const& tree, std::string_view term, bool single_thread) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> words = {options.rg};
    if (single_thread)
        words.push_back("-j1");
    for (auto const* word : {"--no-ignore", "--hidden", "--no-config", "-i", "-F", "-n"})
        words.emplace_back(word);
    words.emplace_back(term);
    words.push_back(tree.string());
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    int spawned = posix_spawnp(&child, options.rg.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        fmt::print(stderr, "cannot start {}: {}\n", options.rg, std::strerror(spawned));
        return false;
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) {
        fmt::print(stderr, "{} failed\n", options.rg);
        return false;
    }
    return true;
}

agent::SearchOutcome run_ours(agent::GrantRegistry const& registry, std::string_view term) {
    agent::SearchRequest request;
    request.content = std::string(term);
    agent::SearchLimits limits{64, 500000, 268435456, 4294967296, 2000, 300000, 24000, 8, true};
    return agent::search_grants(registry, registry.generation(), request, limits, [] { return false; });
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
        else if (flag == "--rg")
            options.rg = argv[i + 1];
        else
            return std::nullopt;
    }
    if (argc % 2 == 0 || options.files <= 0 || options.doc_files < 0 || options.pairs <= 0)
        return std::nullopt;
    return options;
}

bool compare(Options const& options, fs::path const& tree, std::string_view term, std::string_view title,
             std::string_view name) {
    auto registry = agent::new_grant_registry();
    registry->replace({{"bench", fs::canonical(tree)}});
    auto warm = run_ours(*registry, term);
    std::size_t lines = 0;
    for (auto const& hit : warm.hits)
        lines += hit.lines.size();
    fmt::print("{}: {} files examined, {} files with {} matching lines, {} bytes read, stopped: {}\n", title,
               warm.files_examined, warm.hits.size(), lines, warm.bytes_read,
               agent::stop_reason_name(warm.stopped_because));
    bench::Side ours{{}, [&] { return !run_ours(*registry, term).hits.empty(); }};
    bench::Side theirs{{}, [&] { return run_rg(options, tree, term, true); }};
    auto figures = bench::run_pairs(ours, theirs, options.pairs, bench::RatioKind::Time);
    bench::Side all_threads{{}, [&] { return run_rg(options, tree, term, false); }};
    auto multi = bench::time_side(all_threads);
    if (!figures || !multi) {
        fmt::print("{}: a run failed\n", title);
        return false;
    }
    bench::print_pairs(fmt::format("search_grants against rg -j1, {}", title), name, *figures, bench::RatioKind::Time,
                       bench::Target::at_most(2.0));
    fmt::print("  rg (all threads) {:.2f} ms, for information\n", multi->wall_ms);
    return true;
}

int run(Options const& options, fs::path const& folder) {
    auto const source = folder / "source";
    if (!fs::exists(source / "area00"))
        make_source_tree(source, options.files);
    bool all = true;
    if (options.doc_files > 0) {
        auto const doc = folder / fmt::format("doc-{}", options.doc_files);
        if (fs::exists(doc) || make_doc_tree(doc, options.doc_files) > 0)
            all = compare(options, doc, kProseTerm, fmt::format("{} text files from {}", options.doc_files, kDocSource),
                          "agent search, real text / rg -j1") &&
                  all;
        else
            fmt::print("no text files below {}: the real-text row is skipped\n", kDocSource);
    }
    all = compare(options, source, kSourceTerm, fmt::format("{} generated source files", options.files),
                  "agent search, generated source / rg -j1") &&
          all;
    return all ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    auto options = parse_options(argc, argv);
    if (!options) {
        fmt::print(stderr,
                   "usage: agent_bench [--files N] [--doc-files N] [--pairs N] [--folder DIR] [--rg PROGRAM]\n");
        return 2;
    }
    if (options->folder) {
        fs::create_directories(*options->folder);
        return run(*options, *options->folder);
    }
    test::TempDir scratch;
    return run(*options, scratch.path());
}
