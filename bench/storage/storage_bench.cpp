// Appending messages and searching them through the storage module, against the `sqlite3` shell
// running the same statements on the same database file. Prints each time and the ratio
// (module / shell; 1.0 is parity, lower is faster).
//   storage_bench [--messages N] [--searches N] [--folder DIR] [--sqlite3 PROGRAM]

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

#include <core/ids.h>
#include <storage/conversations.h>
#include <storage/messages.h>

extern char** environ;

using namespace quelvarn;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
    int messages = 10000;
    int searches = 50; // rounds; each round runs every query once
    std::optional<std::filesystem::path> folder;
    std::string shell = "sqlite3";
};

// Search texts: a word in every hundredth message, a literal with LIKE's special characters, a
// text that is nowhere, and one that is only in a title.
std::vector<std::string> const kQueries = {"needle", "50%_off", "absent-text", "Benchmark"};

std::string message_text(int index) {
    auto text = fmt::format("message {} about the weather, the garden and a recipe for bread. ", index);
    if (index % 100 == 0)
        text += "needle ";
    if (index % 250 == 0)
        text += "50%_off today ";
    return text + "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt.";
}

std::string sql_literal(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += '\'';
        quoted += c;
    }
    return quoted + "'";
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs the shell on the database with the script as its input; the seconds it took, or nothing.
std::optional<double> run_shell(Options const& options, std::filesystem::path const& database,
                                std::filesystem::path const& script) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, script.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string program = options.shell;
    std::string bail = "-bail";
    std::string file = database.string();
    char* argv[] = {program.data(), bail.data(), file.data(), nullptr};
    auto start = Clock::now();
    pid_t child = 0;
    int spawned = posix_spawnp(&child, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        fmt::print(stderr, "cannot start {}: {}\n", program, std::strerror(spawned));
        return std::nullopt;
    }
    int status = 0;
    waitpid(child, &status, 0);
    double elapsed = seconds_since(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fmt::print(stderr, "{} failed on {}\n", program, script.string());
        return std::nullopt;
    }
    return elapsed;
}

void write_file(std::filesystem::path const& path, std::string const& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The statements append_message runs, with the values it would bind written in.
std::string append_script(std::string const& conversation_id, int messages) {
    std::string script = "PRAGMA foreign_keys = ON;\nPRAGMA busy_timeout = 5000;\n";
    auto id = sql_literal(conversation_id);
    for (int index = 0; index < messages; ++index) {
        auto now = core::unix_now();
        script +=
            fmt::format("SELECT id, title, model_id, created_at, updated_at FROM conversations WHERE id = {};\n", id);
        script += "BEGIN DEFERRED;\n";
        script += fmt::format("SELECT COALESCE(MAX(seq), 0) + 1 FROM messages WHERE conversation_id = {};\n", id);
        script += fmt::format("INSERT INTO messages (id, conversation_id, seq, role, content, error_code, created_at) "
                              "VALUES ({}, {}, {}, {}, {}, NULL, {});\n",
                              sql_literal(core::uuid_v4()), id, index + 1, index % 2 ? "'assistant'" : "'user'",
                              sql_literal(message_text(index)), now);
        script += fmt::format("UPDATE conversations SET updated_at = {} WHERE id = {};\n", now, id);
        script += "COMMIT;\n";
    }
    return script;
}

// The search statement with the pattern and limit written in.
std::string search_script(int rounds) {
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
    return script;
}

std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view flag = argv[i];
        if (flag == "--messages")
            options.messages = std::atoi(argv[i + 1]);
        else if (flag == "--searches")
            options.searches = std::atoi(argv[i + 1]);
        else if (flag == "--folder")
            options.folder = argv[i + 1];
        else if (flag == "--sqlite3")
            options.shell = argv[i + 1];
        else
            return std::nullopt;
    }
    if (argc % 2 == 0 || options.messages <= 0 || options.searches <= 0)
        return std::nullopt;
    return options;
}

void report(std::string_view what, double ours, double shell) {
    fmt::print("{:<8} quelvarn {:8.3f} s   sqlite3 shell {:8.3f} s   ratio {:.2f}\n", what, ours, shell, ours / shell);
}

int run(Options const& options, std::filesystem::path const& folder) {
    auto path = folder / "quelvarn.db";
    auto database = storage::open_shared_database(path);
    if (!database) {
        fmt::print(stderr, "{}\n", database.error().display());
        return 1;
    }
    auto ours = storage::insert_conversation(**database, "Benchmark ours");
    auto theirs = storage::insert_conversation(**database, "Benchmark shell");
    if (!ours || !theirs)
        return 1;

    // Scripts are written before any clock runs.
    write_file(folder / "append.sql", append_script(theirs->id, options.messages));
    write_file(folder / "search.sql", search_script(options.searches));
    write_file(folder / "empty.sql", "SELECT 1;\n");

    auto start = Clock::now();
    for (int index = 0; index < options.messages; ++index) {
        auto role = index % 2 ? core::Role::Assistant : core::Role::User;
        if (auto appended = storage::append_message(**database, ours->id, role, message_text(index)); !appended) {
            fmt::print(stderr, "{}\n", appended.error().display());
            return 1;
        }
    }
    double append_ours = seconds_since(start);

    // The shell's start-up is measured apart and taken off its times.
    auto startup = run_shell(options, path, folder / "empty.sql");
    auto append_shell = run_shell(options, path, folder / "append.sql");
    if (!startup || !append_shell)
        return 1;

    start = Clock::now();
    std::size_t hits = 0;
    for (int round = 0; round < options.searches; ++round)
        for (auto const& query : kQueries) {
            auto rows = storage::search_conversation_rows(**database, query, 50);
            if (!rows) {
                fmt::print(stderr, "{}\n", rows.error().display());
                return 1;
            }
            hits += rows->size();
        }
    double search_ours = seconds_since(start);
    auto search_shell = run_shell(options, path, folder / "search.sql");
    if (!search_shell)
        return 1;

    fmt::print("storage: {} appends to each of two conversations in one file, then {} searches ({} hits each round)\n",
               options.messages, options.searches * kQueries.size(), hits / static_cast<std::size_t>(options.searches));
    report("append", append_ours, *append_shell - *startup);
    report("search", search_ours, *search_shell - *startup);
    fmt::print("per append: quelvarn {:.0f} us, shell {:.0f} us\n", append_ours * 1e6 / options.messages,
               (*append_shell - *startup) * 1e6 / options.messages);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    auto options = parse_options(argc, argv);
    if (!options) {
        fmt::print(stderr, "usage: storage_bench [--messages N] [--searches N] [--folder DIR] [--sqlite3 PROGRAM]\n");
        return 2;
    }
    std::filesystem::path folder;
    if (options->folder) {
        folder = *options->folder;
        std::filesystem::create_directories(folder);
    } else {
        std::string pattern = (std::filesystem::temp_directory_path() / "quelvarn-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            fmt::print(stderr, "cannot create a temporary folder\n");
            return 1;
        }
        folder = pattern;
    }
    int status = run(*options, folder);
    if (!options->folder)
        std::filesystem::remove_all(folder);
    return status;
}
