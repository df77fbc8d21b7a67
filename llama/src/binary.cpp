/*
 * Locates the llama-server companion program and reads its version. parse_backend_version scans
 * printed --version text for a "version:" line and builds a label from it. check_backend_version
 * runs the program and turns each kind of failure into its own error. find_llama_server_for
 * searches with the companion rules and lists every place it looked, and the locate functions join
 * the search and the version check.
 */
#include <llama/binary.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <core/companion.h>
#include <core/log.h>
#include <core/text.h>
#include <platform/current_exe.h>
#include <platform/subprocess.h>

#include "log_targets.h"
#include "tokens.h"

namespace quelvarn::llama {

namespace {

// Leading ASCII digits only: "1234 (abc)" gives "1234" and "x1" gives "".
std::string_view digits_prefix(std::string_view text) {
    std::size_t count = 0;
    while (count < text.size() && text[count] >= '0' && text[count] <= '9')
        ++count;
    return text.substr(0, count);
}

} // namespace

std::optional<std::string> parse_backend_version(std::string_view printed) {
    // Only the first line starting with "version:" is used, because every branch after it returns.
    while (!printed.empty()) {
        auto end = printed.find('\n');
        auto line = core::trim_white_space(printed.substr(0, end));
        // Drops the line together with its newline; a last line without one empties the text and
        // ends the loop.
        printed.remove_prefix(end == std::string_view::npos ? printed.size() : end + 1);
        if (!line.starts_with("version:"))
            continue;
        // 8 is the length of "version:".
        auto rest = core::trim_white_space(line.substr(8));
        // Build 0 is how llama.cpp writes an unknown build number, as a build of a version tag does:
        // the version then names the release.
        if (auto build = rest.find("build "); build != std::string_view::npos) {
            // 6 is the length of "build ". With "build 3210 ...", digits "3210" give "llama.cpp
            // b3210". An all-zero or empty number falls through to the first word.
            auto digits = digits_prefix(rest.substr(build + 6));
            if (digits.find_first_not_of('0') != std::string_view::npos)
                return fmt::format("llama.cpp b{}", digits);
        }
        auto words = split_tokens(rest);
        // A "version:" line with nothing after it gives no version, even if later lines have one.
        if (words.empty())
            return std::nullopt;
        return fmt::format("llama.cpp {}", words.front());
    }
    return std::nullopt;
}

std::string version_text_of(std::string_view output, std::string_view error) {
    // Error output is used whenever it holds anything, and standard output otherwise; lossy_utf8
    // makes invalid bytes printable.
    return core::lossy_utf8(error.empty() ? output : error);
}

core::Result<BackendProgram> check_backend_version(std::filesystem::path const& program,
                                                   std::chrono::milliseconds limit) {
    auto ran = platform::run_and_collect_within(program, {"--version"}, limit);
    // A time-out is a runtime error, a start failure an I/O error and a failed exit a runtime
    // error. Unlike check_backend_program, an unrecognised version is an error here too.
    if (!ran && ran.error().kind == platform::RunFailure::Kind::TimedOut)
        return core::fail(core::CoreError::runtime(core::no_answer_message(program, limit)));
    if (!ran)
        return core::fail(core::CoreError::io(core::start_failure_message(program, ran.error().error)));
    if (!ran->status.success())
        return core::fail(core::CoreError::runtime(fmt::format(
            "{} failed its version check ({}). Check bundled DLLs/dependencies, file permissions and security "
            "software history; do not disable protection.",
            program.string(), ran->status.describe())));
    auto version = parse_backend_version(version_text_of(ran->output, ran->error));
    if (!version)
        return core::fail(
            core::CoreError::unsupported(fmt::format("{} did not report a recognisable version", program.string())));
    return BackendProgram{program, std::move(*version)};
}

core::Result<std::filesystem::path> find_llama_server_for(std::optional<std::filesystem::path> const& executable) {
    // When nothing is found, every place searched is joined into the message.
    auto search = core::find_companion({"QUELVARN_LLAMA_SERVER", "llama.cpp", "llama-server", kBinaryLog}, executable);
    if (search.found)
        return std::move(*search.found);
    return core::fail(core::CoreError::not_found(fmt::format(
        "no {} found. Check the installed runtime files and security software quarantine/history. A missing file "
        "alone does not prove an antivirus false positive. Repair from a trusted installer after verifying its "
        "checksum. Looked in: {}",
        "llama-server", fmt::join(search.looked_in, ", "))));
}

core::Result<BackendProgram> locate_llama_server_for(std::optional<std::filesystem::path> const& executable,
                                                     std::chrono::milliseconds limit) {
    // TRY returns the search failure, so the version is checked only for a program that was found.
    auto const program = TRY(find_llama_server_for(executable));
    return check_backend_version(program, limit);
}

core::Result<BackendProgram> locate_llama_server() {
    // With the running program's path unknown, the search gets no executable.
    auto executable = platform::current_executable();
    return locate_llama_server_for(executable ? std::optional(*executable) : std::nullopt);
}

} // namespace quelvarn::llama
