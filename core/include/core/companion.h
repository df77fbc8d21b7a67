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
