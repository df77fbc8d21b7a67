// Appending messages and searching them through the storage module, against the `sqlite3` shell
// running the same statements on the same database file. Each side opens the file itself (the
// shell's start-up is part of its run, the module's opening of the database part of ours), and the
// two run in alternating pairs, both sides of a pair on one processor; a row reports the median of
// the per-pair time ratios (module / shell; 1.0 is parity, lower is faster; target at most 1.1).
//   storage_bench [--messages N] [--searches N] [--pairs N] [--folder DIR] [--sqlite3 PROGRAM]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <bench/pairs.h>
#include <core/ids.h>
#include <storage/conversations.h>
#include <storage/messages.h>

// Passed to posix_spawnp so the sqlite3 shell inherits this process's environment, including the
// PATH that posix_spawnp searches for the program name.
extern char** environ;

using namespace quelvarn;

namespace {

// Defaults hold when a flag is absent; parse_options rejects any count that ends up zero or
// negative.
struct Options {
    int messages = 500; // per side and pair
    int searches = 20;  // rounds per side and pair; each round runs every query once
    int pairs = 9;
    // When unset, main makes a fresh temporary folder and removes it after the run; a folder given
    // here is created if needed and kept.
    std::optional<std::filesystem::path> folder;
    std::string shell = "sqlite3";
};

// Search texts: a word in every hundredth message, a literal with LIKE's special characters, a
// text that is nowhere, and one that is only in a title.
std::vector<std::string> const kQueries = {"needle", "50%_off", "absent-text", "Benchmark"};

// With the default 500 messages (indices 0 to 499), "needle" lands in 5 messages (0, 100, …, 400)
// and "50%_off" in 2 (0 and 250); index 0 gets both.
std::string message_text(int index) {
    auto text = fmt::format("message {} about the weather, the garden and a recipe for bread. ", index);
    if (index % 100 == 0)
        text += "needle ";
    if (index % 250 == 0)
        text += "50%_off today ";
    return text + "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt.";
}

// Wraps the text in single quotes and doubles each quote inside it, so "it's" becomes 'it''s'.
std::string sql_literal(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += '\'';
        quoted += c;
    }
    return quoted + "'";
}

// Runs the shell on the database with the script as its input; whether it ended well.
bool run_shell(Options const& options, std::filesystem::path const& database, std::filesystem::path const& script) {
    // The script becomes the shell's standard input and its output goes to /dev/null, so result
    // rows cost no terminal writes; standard error stays open so shell errors still show.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, script.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string program = options.shell;
    // With -bail the shell stops at the first failing statement and exits non-zero, which the exit
    // check below turns into false.
    std::string bail = "-bail";
    std::string file = database.string();
    // Local copies are needed because posix_spawnp takes non-const char* arguments.
    char* argv[] = {program.data(), bail.data(), file.data(), nullptr};
    pid_t child = 0;
    int spawned = posix_spawnp(&child, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        fmt::print(stderr, "cannot start {}: {}\n", program, std::strerror(spawned));
        return false;
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A shell killed by a signal fails WIFEXITED and counts as a failed run, like a non-zero exit.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fmt::print(stderr, "{} failed on {}\n", program, script.string());
        return false;
    }
    return true;
}

void write_file(std::filesystem::path const& path, std::string const& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The statements append_message runs, with the values it would bind written in; `first` is the
// sequence number of the first message.
std::string append_script(std::string const& conversation_id, int messages, int first) {
    std::string script = "PRAGMA foreign_keys = ON;\nPRAGMA busy_timeout = 5000;\n";
    auto id = sql_literal(conversation_id);
    for (int index = 0; index < messages; ++index) {
        // The time is read while the script is written, before any clock runs, so the shell's
        // timestamps are fixed in advance.
        auto now = core::unix_now();
        script +=
            fmt::format("SELECT id, title, model_id, created_at, updated_at FROM conversations WHERE id = {};\n", id);
        script += "BEGIN DEFERRED;\n";
        // The shell still runs this lookup, but the inserted seq is the precomputed first + index,
        // not its result.
        script += fmt::format("SELECT COALESCE(MAX(seq), 0) + 1 FROM messages WHERE conversation_id = {};\n", id);
        script += fmt::format("INSERT INTO messages (id, conversation_id, seq, role, content, error_code, created_at) "
                              "VALUES ({}, {}, {}, {}, {}, NULL, {});\n",
                              sql_literal(core::uuid_v4()), id, first + index, index % 2 ? "'assistant'" : "'user'",
                              sql_literal(message_text(index)), now);
        script += fmt::format("UPDATE conversations SET updated_at = {} WHERE id = {};\n", now, id);
        script += "COMMIT;\n";
    }
    return script;
}

// The search statement with the pattern and limit written in.
std::string search_script(int rounds) {
    // Each round runs all four queries, so 20 rounds give 80 statements in one script.
    std::string script;
    for (int round = 0; round < rounds; ++round)
        for (auto const& query : kQueries)
            script += fmt::format(R"sql(SELECT c.id, c.title, c.model_id, c.created_at, c.updated_at,
(SELECT m.content FROM messages m WHERE m.conversation_id = c.id AND m.content LIKE {0} ESCAPE '\'
 ORDER BY m.seq ASC LIMIT 1) AS hit,
(c.title LIKE {0} ESCAPE '\') AS title_match
FROM conversations c
WHERE c.title LIKE {0} ESCAPE '\'
 OR EXISTS (SELECT 1 FROM messages m WHERE m.conversation_id = c.id AND m.content LIKE {0} ESCAPE '\')
ORDER BY c.updated_at DESC LIMIT 50;
)sql",
                                  sql_literal(storage::like_pattern(query)));
    // The script only reads, so main writes it once and every shell run reuses it.
    return script;
}

// Flags are read in pairs; a flag with no value leaves argc even and fails the check after the
// loop, e.g. "storage_bench --pairs" has argc 2.
std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view flag = argv[i];
        if (flag == "--messages")
            options.messages = std::atoi(argv[i + 1]);
        else if (flag == "--searches")
            options.searches = std::atoi(argv[i + 1]);
        else if (flag == "--pairs")
            options.pairs = std::atoi(argv[i + 1]);
        else if (flag == "--folder")
            options.folder = argv[i + 1];
        else if (flag == "--sqlite3")
            options.shell = argv[i + 1];
        else
            return std::nullopt;
    }
    // A non-numeric value makes atoi return 0, which fails the positive-count checks here.
    if (argc % 2 == 0 || options.messages <= 0 || options.searches <= 0 || options.pairs <= 0)
        return std::nullopt;
    return options;
}

// Opens a new connection on every call, so the module's open cost falls inside each timed run; an
// open failure is printed and returns false without calling work.
template <typename Work> bool with_database(std::filesystem::path const& path, Work&& work) {
    auto database = storage::open_shared_database(path);
    if (!database) {
        fmt::print(stderr, "{}\n", database.error().display());
        return false;
    }
    return work(**database);
}

int run(Options const& options, std::filesystem::path const& folder) {
    auto path = folder / "quelvarn.db";
    std::string ours_id, theirs_id;
    // Each side appends to its own conversation, so the shell's inserts and the module's never
    // share seq numbers.
    if (!with_database(path, [&](storage::Database& database) {
            auto ours = storage::insert_conversation(database, "Benchmark ours");
            auto theirs = storage::insert_conversation(database, "Benchmark shell");
            if (!ours || !theirs)
                return false;
            ours_id = ours->id;
            theirs_id = theirs->id;
            return true;
        }))
        return 1;

    // Scripts are written before any clock runs: one append script per run, since ids are fresh.
    std::vector<std::filesystem::path> append_scripts;
    // Writes pairs + 1 scripts; the shell side takes them in order, and .at throws if it runs more
    // often than that.
    for (int run = 0; run <= options.pairs; ++run) {
        append_scripts.push_back(folder / fmt::format("append-{}.sql", run));
        // run * messages + 1 keeps seq numbers continuous across runs: with 500 messages, script 0
        // inserts seq 1 to 500 and script 1 inserts 501 to 1000.
        write_file(append_scripts.back(), append_script(theirs_id, options.messages, run * options.messages + 1));
    }
    write_file(folder / "search.sql", search_script(options.searches));

    // Each run appends the same message texts as the shell scripts, with alternating roles; the
    // first failed append prints its error and makes the side report failure.
    bench::Side append_ours{{}, [&] {
                                return with_database(path, [&](storage::Database& database) {
                                    for (int index = 0; index < options.messages; ++index) {
                                        auto role = index % 2 ? core::Role::Assistant : core::Role::User;
                                        auto appended =
                                            storage::append_message(database, ours_id, role, message_text(index));
                                        if (!appended) {
                                            fmt::print(stderr, "{}\n", appended.error().display());
                                            return false;
                                        }
                                    }
                                    return true;
                                });
                            }};
    std::size_t next_script = 0;
    // next_script is captured by reference, so each shell run takes the next unused script.
    bench::Side append_shell{{}, [&] { return run_shell(options, path, append_scripts.at(next_script++)); }};
    auto appends = bench::run_pairs(append_ours, append_shell, options.pairs, bench::RatioKind::Time,
                                    bench::Placement::SameProcessor);
    if (!appends)
        return 1;
    bench::print_pairs(
        fmt::format("{} appends to one conversation, module against the sqlite3 shell", options.messages),
        "storage appends / sqlite3 shell", *appends, bench::RatioKind::Time, bench::Target::at_most(1.1));

    // Reset at the start of each module run, so after run_pairs it holds only the last run's
    // total.
    std::size_t hits = 0;
    bench::Side search_ours{{}, [&] {
                                return with_database(path, [&](storage::Database& database) {
                                    hits = 0;
                                    for (int round = 0; round < options.searches; ++round)
                                        for (auto const& query : kQueries) {
                                            // The limit of 50 matches the LIMIT written into the
                                            // shell's search statement.
                                            auto rows = storage::search_conversation_rows(database, query, 50);
                                            if (!rows) {
                                                fmt::print(stderr, "{}\n", rows.error().display());
                                                return false;
                                            }
                                            // Counts returned rows over every round and query; the
                                            // report divides by searches to give hits per round.
                                            hits += rows->size();
                                        }
                                    return true;
                                });
                            }};
    // The shell's search script is the same file on every run.
    bench::Side search_shell{{}, [&] { return run_shell(options, path, folder / "search.sql"); }};
    auto searches = bench::run_pairs(search_ours, search_shell, options.pairs, bench::RatioKind::Time,
                                     bench::Placement::SameProcessor);
    if (!searches)
        return 1;
    // The label's search count is rounds times four queries, e.g. 20 × 4 = 80.
    bench::print_pairs(
        fmt::format("{} searches ({} hits a round), module against the sqlite3 shell",
                    options.searches * kQueries.size(), hits / static_cast<std::size_t>(options.searches)),
        "storage searches / sqlite3 shell", *searches, bench::RatioKind::Time, bench::Target::at_most(1.1));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    auto options = parse_options(argc, argv);
    if (!options) {
        fmt::print(
            stderr,
            "usage: storage_bench [--messages N] [--searches N] [--pairs N] [--folder DIR] [--sqlite3 PROGRAM]\n");
        return 2;
    }
    std::filesystem::path folder;
    if (options->folder) {
        folder = *options->folder;
        std::filesystem::create_directories(folder);
    } else {
        // mkdtemp replaces the trailing XXXXXX in the buffer itself, which is why pattern.data()
        // is passed and then read back.
        std::string pattern = (std::filesystem::temp_directory_path() / "quelvarn-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            fmt::print(stderr, "cannot create a temporary folder\n");
            return 1;
        }
        folder = pattern;
    }
    int status = run(*options, folder);
    // Only the temporary folder is removed; a folder the user gave keeps the database and scripts.
    if (!options->folder)
        std::filesystem::remove_all(folder);
    // 2 means bad arguments, 1 a failed setup or measurement, 0 both reports printed.
    return status;
}
