#pragma once
// Finding the outside programs installed with the executable (llama-server, whisper-cli).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelvarn::core {

struct EnvOverride {
    std::filesystem::path path;
    bool relative; // empty, or not starting with "/"
};

// The program named by an environment variable; absent when the variable is not set.
std::optional<EnvOverride> executable_from_env(char const* variable);

// Places a copy installed with `executable` may lie, in the order they are tried. Not normalised,
// not tested for existence; empty when the executable has no containing folder.
std::vector<std::filesystem::path> installed_program_candidates(std::filesystem::path const& executable,
                                                                std::string_view folder, std::string_view file);

// An existing regular file (links followed) with at least one execute bit.
bool is_executable_file(std::filesystem::path const& path);

// Where one companion program is looked for: the variable that may name it, and its folder and file
// name among the installed candidates. Logs go to `log_target`.
struct CompanionProgram {
    char const* variable;        // "QUELVARN_LLAMA_SERVER"
    std::string_view folder;     // "llama.cpp"
    std::string_view file;       // "llama-server"
    std::string_view log_target; // "quelvarn_llama::binary"
};
// The program that decides, or none, with every place tried for the caller's not-found text.
struct CompanionSearch {
    std::optional<std::filesystem::path> found;
    std::vector<std::string> looked_in;
};
// The program `variable` names when it is an absolute path to an executable file (WARN "using a
// backend named by {variable}"; a relative one is refused with the relative-override warning), else
// the first executable installed candidate (none when `executable` is unknown). Starts nothing.
CompanionSearch find_companion(CompanionProgram const& program, std::optional<std::filesystem::path> const& executable);

// "cannot start {path}: {os text}. {hint}", the hint chosen by the kind of failure.
std::string start_failure_message(std::filesystem::path const& program, int error_number);

// How long a companion program may take to answer one probe (--version, --help, --list-devices): ample
// on a loaded machine, where a process can stall for seconds, and an end to a program that never answers.
inline constexpr std::chrono::milliseconds kProbeLimit{10'000};

// "10 s", or "200 ms" for a limit that is not whole seconds.
std::string limit_text(std::chrono::milliseconds limit);
// "{path} did not answer within 10 s".
std::string no_answer_message(std::filesystem::path const& program, std::chrono::milliseconds limit);

// The warning for a relative override: "ignoring {variable}: a release build only accepts an absolute path".
std::string relative_override_warning(std::string_view variable);

} // namespace quelvarn::core
