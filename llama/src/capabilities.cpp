/*
 * Learns what a llama-server program accepts and holds. Its flags come from --help output, and the
 * largest device memory from --list-devices. Whether a model architecture can load comes from a
 * list file beside the program or, without one, from scanning the bytes of a llama library there.
 * A flag set that holds only kAllFlags stands for accepting everything, and backend_flag_count and
 * accepts_flag both test for it. supported_architectures answers Yes, No or CannotTell, and
 * architecture_check_of wraps it as a check bound to one program.
 */
#include <llama/capabilities.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include <core/companion.h>
#include <core/fd.h>
#include <core/log.h>
#include <core/numbers.h>
#include <core/text.h>
#include <platform/subprocess.h>

#include "log_targets.h"
#include "tokens.h"

namespace quelvarn::llama {

namespace {

// ASCII letters, digits and '-' only, so '=' or '[' ends a flag name.
bool is_name_byte(char byte) {
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || byte == '-';
}

// Every line is parsed on its own and the largest value kept: lines reading 8192 and 24576 MiB
// give 24576 × 1048576. When no line parses, the result is none.
std::optional<std::uint64_t> largest_device_memory(std::string_view output) {
    std::optional<std::uint64_t> largest;
    while (!output.empty()) {
        auto end = output.find('\n');
        if (auto bytes = parse_device_memory(output.substr(0, end)))
            largest = std::max(largest.value_or(0), *bytes);
        output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    }
    return largest;
}

} // namespace

BackendCapabilities BackendCapabilities::accept_everything() {
    return BackendCapabilities{std::nullopt, std::string(), {std::string(kAllFlags)}};
}

// Keeps tokens that start with "--" and have at least four bytes, cuts each at its first non-name
// byte, and keeps the name if it still has four bytes and no trailing '-'. So "--ctx-size=N" gives
// "--ctx-size" and "--no-" is dropped.
std::set<std::string> parse_help_flags(std::string_view help_text) {
    std::set<std::string> flags;
    for (auto token : split_tokens(help_text, ",|")) {
        if (token.size() < 4 || !token.starts_with("--"))
            continue;
        std::size_t length = 0;
        while (length < token.size() && is_name_byte(token[length]))
            ++length;
        auto name = token.substr(0, length);
        if (name.size() >= 4 && !name.ends_with('-'))
            flags.emplace(name);
    }
    return flags;
}

// The first word after the first '(' is read as mebibytes: "(8192 MiB, 7000 MiB free)" gives 8192
// × 1048576. A leading '+' is allowed. Zero, unreadable numbers and values whose byte count would
// overflow 64 bits give none.
std::optional<std::uint64_t> parse_device_memory(std::string_view line) {
    auto open = line.find('(');
    if (open == std::string_view::npos)
        return std::nullopt;
    auto words = split_tokens(line.substr(open + 1));
    if (words.empty())
        return std::nullopt;
    auto mebibytes = core::parse_unsigned<std::uint64_t>(words.front(), core::LeadingPlus::Allowed);
    if (!mebibytes || *mebibytes == 0 || *mebibytes > UINT64_MAX / 1048576)
        return std::nullopt;
    return *mebibytes * 1048576;
}

core::Result<CapabilityProbe> probe_capabilities(BackendProgram const& program, std::chrono::milliseconds limit) {
    using Kind = platform::RunFailure::Kind;
    // A help run that fails to start or times out is an error, while its exit status is not looked
    // at.
    auto help = platform::run_and_collect_within(program.path, {"--help"}, limit);
    if (!help) {
        auto cause = help.error().kind == Kind::TimedOut
                         ? fmt::format("it did not answer within {}", core::limit_text(limit))
                         : core::os_error_text(help.error().error);
        return core::fail(
            core::CoreError::runtime(fmt::format("cannot ask {} what it supports: {}", program.path.string(), cause)));
    }
    // Both streams are joined with a newline so flags printed on either are found.
    auto text = core::lossy_utf8(help->output) + "\n" + core::lossy_utf8(help->error);
    auto flags = parse_help_flags(text);
    if (flags.empty())
        return core::fail(
            core::CoreError::unsupported(fmt::format("{} printed no recognisable options", program.path.string())));
    core::log_info(kCapabilitiesLog, "backend capabilities probed",
                   {{"backend", program.version}, {"flags", flags.size()}});

    // devices_answered starts true and turns false only when the device listing times out. Other
    // listing failures leave accelerator memory unknown but still count as answered.
    CapabilityProbe probed{{std::nullopt, program.version, std::move(flags)}, true};
    auto devices = platform::run_and_collect_within(program.path, {"--list-devices"}, limit);
    if (devices) {
        // Only standard output of the device listing is read.
        probed.capabilities.accelerator_bytes = largest_device_memory(core::lossy_utf8(devices->output));
        if (probed.capabilities.accelerator_bytes)
            core::log_info(kCapabilitiesLog, "the accelerator reported how much it will hold",
                           {{"accelerator_mb", *probed.capabilities.accelerator_bytes / 1048576}});
    } else if (devices.error().kind == Kind::TimedOut) {
        probed.devices_answered = false;
        core::log_warn(kCapabilitiesLog, "cannot read the backend's devices",
                       {{"error", core::no_answer_message(program.path, limit)}});
    }
    return probed;
}

core::Result<BackendCapabilities> probe_backend_capabilities(BackendProgram const& program,
                                                             std::chrono::milliseconds limit) {
    // Drops devices_answered and keeps the capabilities only.
    auto probed = TRY(probe_capabilities(program, limit));
    return std::move(probed.capabilities);
}

std::size_t backend_flag_count(BackendCapabilities const& capabilities) {
    // The accept-everything set counts as zero known flags.
    bool sentinel_only = capabilities.flags.size() == 1 && *capabilities.flags.begin() == kAllFlags;
    return sentinel_only ? 0 : capabilities.flags.size();
}

bool accepts_flag(BackendCapabilities const& capabilities, std::string_view flag) {
    // The accept-everything set accepts any flag; otherwise the name must match exactly, leading
    // dashes included.
    if (capabilities.flags.size() == 1 && *capabilities.flags.begin() == kAllFlags)
        return true;
    return capabilities.flags.contains(std::string(flag));
}

namespace {

// llama.cpp's name for an architecture it does not know: stored in the library, never loadable.
constexpr std::string_view kUnknownArchitecture = "(unknown)";
// The most bytes read from the list file.
constexpr std::size_t kArchitectureListLimit = 64 * 1024;

// The names of the list beside the program; none when there is no readable list with a name in it.
std::optional<std::vector<std::string>> listed_architectures(std::filesystem::path const& folder) {
    auto const path = folder / kArchitectureListFile;
    std::error_code error;
    // The error_code form does not throw; with no list file here, the caller falls back to
    // scanning the library.
    if (!std::filesystem::is_regular_file(path, error))
        return std::nullopt;
    auto text = core::read_file(path, kArchitectureListLimit);
    if (!text)
        return std::nullopt;
    std::vector<std::string> names;
    for (auto line : core::split_lines(*text)) {
        auto name = core::trim_white_space(line);
        // Each line is trimmed, and blank lines and lines starting with '#' are skipped.
        if (!name.empty() && !name.starts_with('#'))
            names.emplace_back(name);
    }
    // A list with no names counts as no list at all.
    return names.empty() ? std::nullopt : std::optional(std::move(names));
}

// The first llama library beside the program, by path; none when there is none or it cannot be read.
std::optional<std::string> first_llama_library(std::filesystem::path const& folder) {
    std::vector<std::filesystem::path> libraries;
    std::error_code error;
    // Iteration stops at the first error, and any error discards every candidate found.
    for (std::filesystem::directory_iterator entries(folder, error), end; !error && entries != end;
         entries.increment(error)) {
        auto file = entries->path().filename().string();
        // Accepts "llama.dll", or "libllama." ending in ".dylib" or holding ".so" anywhere, which
        // takes in versioned names such as "libllama.so.1". Names that are not valid UTF-8 are
        // skipped.
        bool candidate = file == "llama.dll" ||
                         (file.starts_with("libllama.") && (file.ends_with(".dylib") || file.contains(".so")));
        if (candidate && core::is_valid_utf8(file))
            libraries.push_back(entries->path());
    }
    if (error || libraries.empty())
        return std::nullopt;
    // Sorting makes the pick independent of directory order; the chosen file is read whole, with
    // no size limit given.
    std::sort(libraries.begin(), libraries.end());
    auto bytes = core::read_file(libraries.front());
    return bytes ? std::optional(std::move(*bytes)) : std::nullopt;
}

// A name stored whole is known. One stored only as the tail of a longer string cannot be told apart: the
// linker keeps a real name such as "qwen2" only inside "rwkv6qwen2", and "ama" sits inside "llama" alike.
ArchitectureSupport scan_library(std::string_view bytes, std::string_view name) {
    // A NUL on both sides matches the name as a whole stored string, so "llama" stored as
    // "\0llama\0" gives Yes. A match with only the trailing NUL is a tail of a longer string.
    std::string whole(1, '\0');
    whole.append(name).push_back('\0');
    if (bytes.find(whole) != std::string_view::npos)
        return ArchitectureSupport::Yes;
    if (bytes.find(std::string_view(whole).substr(1)) != std::string_view::npos)
        return ArchitectureSupport::CannotTell;
    return ArchitectureSupport::No;
}

} // namespace

// Checks run in order. With no program the answer is CannotTell. An empty name, one over 64 bytes
// or the unknown marker is No. A program path without a folder is CannotTell. Otherwise the list
// file decides, then the library scan, and CannotTell comes when neither can be read.
ArchitectureSupport supported_architectures(std::optional<BackendProgram> const& program, std::string_view name) {
    if (!program)
        return ArchitectureSupport::CannotTell;
    if (name.empty() || name.size() > 64 || name == kUnknownArchitecture)
        return ArchitectureSupport::No;
    if (!program->path.has_parent_path())
        return ArchitectureSupport::CannotTell;
    auto const folder = program->path.parent_path();
    // A list, when present, alone decides: a name it lacks is No even if the library contains it.
    if (auto listed = listed_architectures(folder)) {
        bool const known = std::find(listed->begin(), listed->end(), name) != listed->end();
        return known ? ArchitectureSupport::Yes : ArchitectureSupport::No;
    }
    auto bytes = first_llama_library(folder);
    return bytes ? scan_library(*bytes, name) : ArchitectureSupport::CannotTell;
}

models::ArchitectureCheck architecture_check_of(std::optional<BackendProgram> program) {
    // The program is moved into the returned callable, so every later check uses this program.
    return [program = std::move(program)](std::string_view name) { return supported_architectures(program, name); };
}

} // namespace quelvarn::llama
