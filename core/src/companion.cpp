/*
 * Finds a companion program to run. An environment variable may name it; otherwise a fixed list of
 * places around the running executable is tried. find_companion returns the first executable
 * regular file it finds and records each place it rejected, for use in error messages. The rest
 * builds the messages for a failed start, a timeout and a refused relative override.
 */
#include <core/companion.h>

#include <cerrno>
#include <cstdlib>

#include <sys/stat.h>

#include <fmt/format.h>

#include <core/error.h>
#include <core/log.h>
#include <core/platform_info.h>

namespace quelvarn::core {

std::optional<EnvOverride> executable_from_env(char const* variable) {
    char const* value = std::getenv(variable);
    if (!value)
        return std::nullopt;
    std::string_view text(value);
    // A variable that is set but empty counts as relative, so it is refused with a warning rather
    // than passed over silently.
    return EnvOverride{std::filesystem::path(text), text.empty() || text.front() != '/'};
}

std::vector<std::filesystem::path> installed_program_candidates(std::filesystem::path const& executable,
                                                                std::string_view folder, std::string_view file) {
    // An executable path with no folder yields no candidates.
    if (!executable.has_parent_path())
        return {};
    auto const directory = executable.parent_path();
    // This build's resource folder stands where the application bundle keeps its resources.
    auto const resources = resource_dir_for(executable);
    // Search order: beside the executable, in `folder` beside it, in the resource folder, in its
    // `folder`, then in ../lib/Quelvarn/folder.
    return {
        directory / file,
        directory / folder / file,
        resources / file,
        resources / folder / file,
        directory / ".." / "lib" / "Quelvarn" / folder / file,
    };
}

bool is_executable_file(std::filesystem::path const& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return false;
    // Any one of the three execute bits is enough, whether or not the current user can run the
    // file. stat follows links, so a link to such a file counts.
    return S_ISREG(info.st_mode) && (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

CompanionSearch find_companion(CompanionProgram const& program,
                               std::optional<std::filesystem::path> const& executable) {
    CompanionSearch search;
    // The variable wins when it names an executable, and then no installed location is tried. A
    // relative or non-executable value is recorded, and the search goes on to the installed
    // places.
    if (auto named = executable_from_env(program.variable)) {
        if (named->relative) {
            log_warn(program.log_target, relative_override_warning(program.variable), {{"path", named->path}});
            search.looked_in.push_back(
                fmt::format("{} ({}, refused: not absolute)", named->path.string(), program.variable));
        } else if (is_executable_file(named->path)) {
            log_warn(program.log_target, fmt::format("using a backend named by {}", program.variable),
                     {{"path", named->path}});
            search.found = named->path;
            return search;
        } else {
            search.looked_in.push_back(fmt::format("{} ({})", named->path.string(), program.variable));
        }
    }
    // Without the executable's path, only the variable can supply the program.
    if (!executable)
        return search;
    for (auto const& candidate : installed_program_candidates(*executable, program.folder, program.file)) {
        if (is_executable_file(candidate)) {
            search.found = candidate;
            return search;
        }
        // looked_in lists only misses, in the order tried.
        search.looked_in.push_back(candidate.string());
    }
    return search;
}

std::string start_failure_message(std::filesystem::path const& program, int error_number) {
    std::string_view hint;
    if (error_number == ENOENT)
        hint = "The executable or a required dependency is missing. Check installed files and security software "
               "quarantine/history; repair from a checksum-verified trusted installer, then restart Quelvarn.";
    else if (error_number == EACCES || error_number == EPERM)
        hint = "The operating system denied access. Check file permissions and security software history; do not "
               "disable protection or add automatic exclusions.";
    else
        hint = "Check the runtime dependencies and security software history. Keep the OS error for diagnostics.";
    return fmt::format("cannot start {}: {}. {}", program.string(), os_error_text(error_number), hint);
}

std::string limit_text(std::chrono::milliseconds limit) {
    auto const count = limit.count();
    // Example: 30000 ms shows as "30 s", 1500 ms as "1500 ms", and 0 as "0 s".
    return count % 1000 == 0 ? fmt::format("{} s", count / 1000) : fmt::format("{} ms", count);
}

std::string no_answer_message(std::filesystem::path const& program, std::chrono::milliseconds limit) {
    return fmt::format("{} did not answer within {}", program.string(), limit_text(limit));
}

std::string relative_override_warning(std::string_view variable) {
    return fmt::format("ignoring {}: a release build only accepts an absolute path", variable);
}

} // namespace quelvarn::core
