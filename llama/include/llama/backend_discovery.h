#pragma once
// Finding llama-server and learning what it accepts, once, when something first needs it. The answer
// of an unchanged program comes from the probe cache in the data folder; a new or changed program is
// asked (--version, --help, --list-devices, each within the probe limit) and its answer kept when all
// three answered. Runs on the caller's thread and blocks on the probes.

#include <chrono>
#include <filesystem>
#include <optional>

#include <core/companion.h>
#include <core/probe_cache.h>
#include <llama/binary.h>
#include <llama/capabilities.h>

namespace quelvarn::llama {

struct BackendDiscovery {
    // Where answers are kept; none keeps nothing and asks every time.
    std::optional<core::ProbeCache> cache;
    std::chrono::milliseconds limit = core::kProbeLimit;
    // The running executable, beside which the program is looked for (none: it cannot be told).
    std::optional<std::filesystem::path> executable;

    // The running executable's discovery with answers kept in `cache_file`.
    static BackendDiscovery for_this_program(std::optional<std::filesystem::path> cache_file,
                                             std::chrono::milliseconds limit = core::kProbeLimit);
};

// The program and what it accepts; either may be missing.
struct FoundBackend {
    std::optional<BackendProgram> program;
    std::optional<BackendCapabilities> capabilities;
    bool operator==(FoundBackend const&) const = default;
};

// Logs as start-up does: "inference backend found", or the warning "no inference backend available"
// (no program) or "cannot read the backend's options" (no capabilities).
FoundBackend discover_backend(BackendDiscovery const& discovery);

} // namespace quelvarn::llama
