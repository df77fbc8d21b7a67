#pragma once
// What the installed llama-server accepts (its --help options) and how much memory its accelerator
// offers (--list-devices). The probe runs on the caller's thread and waits for the child processes,
// each at most the probe limit.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <core/error.h>
#include <llama/binary.h>
#include <models/gguf_inspection.h>

namespace quelvarn::llama {

// A flag set holding only this entry accepts every option (a program that was never probed).
inline constexpr std::string_view kAllFlags = "__all__";

struct BackendCapabilities {
    std::optional<std::uint64_t> accelerator_bytes;
    std::string backend;         // the probed program's version text
    std::set<std::string> flags; // ordered by byte value

    // The capabilities used when the program was never probed: every option passes.
    static BackendCapabilities accept_everything();
    bool operator==(BackendCapabilities const&) const = default;
};

// What one probe learnt, and whether --list-devices answered in time: without its answer the accelerator
// memory is unknown only this once, so such a result is not worth keeping for later runs.
struct CapabilityProbe {
    BackendCapabilities capabilities;
    bool devices_answered = true;
};

// A --help that does not answer within `limit` fails as "cannot ask {} what it supports: it did not
// answer within 10 s"; a --list-devices that does not is a warning and leaves the accelerator unknown.
[[nodiscard]] core::Result<CapabilityProbe> probe_capabilities(BackendProgram const& program,
                                                               std::chrono::milliseconds limit = core::kProbeLimit);
[[nodiscard]] core::Result<BackendCapabilities>
probe_backend_capabilities(BackendProgram const& program, std::chrono::milliseconds limit = core::kProbeLimit);

// The option names a --help text mentions.
std::set<std::string> parse_help_flags(std::string_view help_text);
// The total size of one --list-devices line, in bytes.
std::optional<std::uint64_t> parse_device_memory(std::string_view line);

// The number of flags, 0 for the accept-everything sentinel.
std::size_t backend_flag_count(BackendCapabilities const& capabilities);
bool accepts_flag(BackendCapabilities const& capabilities, std::string_view flag);

// Beside a server built from known sources (scripts/build-llama-server writes it), the architectures its
// llama library knows: one name a line, "#" lines are comments.
inline constexpr std::string_view kArchitectureListFile = "llama-architectures.txt";

using models::ArchitectureSupport;
// Whether the program's llama library knows the model architecture: from the list beside the program
// when there is one, else from the first llama library beside it, which tells only names stored whole
// (a name found only as the tail of a longer string cannot be told). Reads files; any thread.
ArchitectureSupport supported_architectures(std::optional<BackendProgram> const& program, std::string_view name);
// supported_architectures of one program, as the model library's inspections take it.
models::ArchitectureCheck architecture_check_of(std::optional<BackendProgram> program);

} // namespace quelvarn::llama
