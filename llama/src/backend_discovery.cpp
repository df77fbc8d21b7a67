/*
 * Finds the llama-server for an executable and learns its version and capabilities, reusing a
 * cached answer when the program's stamp matches. discover_backend locates the program and stamps
 * it, then tries the cache through kept_for and found_from. On a miss it runs the version check
 * and the capability probe, and it keeps the answer in the cache only when the device listing
 * answered. Failures are logged and give an empty or partial FoundBackend rather than an error.
 * answer_json writes the cached form and found_from reads it back.
 */
#include <llama/backend_discovery.h>

#include <core/json.h>
#include <core/log.h>
#include <platform/current_exe.h>

#include "log_targets.h"

namespace quelvarn::llama {

namespace {

// The cached form has exactly three keys: version, flag list and accelerator bytes, with the bytes
// written as null when unknown.
core::Json answer_json(BackendProgram const& program, BackendCapabilities const& capabilities) {
    return core::Json{{"version", program.version},
                      {"flags", capabilities.flags},
                      {"accelerator_bytes", core::json_or_null(capabilities.accelerator_bytes)}};
}

// Strict on types: a kept answer that does not read back whole is asked again.
std::optional<FoundBackend> found_from(std::filesystem::path const& path, core::Json const& answer) {
    auto const* version = core::find_member(answer, "version");
    auto const* flags = core::find_member(answer, "flags");
    auto const* accelerator = core::find_member(answer, "accelerator_bytes");
    // All three keys must be present. "accelerator_bytes" may be null but not missing, and an
    // empty flag list is refused, so a cache never yields a program without flags.
    if (!version || !version->is_string() || !flags || !flags->is_array() || flags->empty() || !accelerator)
        return std::nullopt;
    BackendProgram program{path, version->get<std::string>()};
    BackendCapabilities capabilities{std::nullopt, program.version, {}};
    for (auto const& flag : *flags) {
        // A single non-string flag rejects the whole kept answer.
        if (!flag.is_string())
            return std::nullopt;
        capabilities.flags.insert(flag.get<std::string>());
    }
    if (!accelerator->is_null()) {
        // A value that read_integer cannot turn into a std::uint64_t rejects the answer.
        auto bytes = core::read_integer<std::uint64_t>(*accelerator, "accelerator_bytes");
        if (!bytes)
            return std::nullopt;
        capabilities.accelerator_bytes = *bytes;
    }
    return FoundBackend{std::move(program), std::move(capabilities)};
}

std::optional<FoundBackend> kept_for(BackendDiscovery const& discovery, std::filesystem::path const& path,
                                     std::optional<core::ProgramStamp> const& stamp) {
    // With no cache, or a program that could not be stamped, nothing is reused.
    if (!discovery.cache || !stamp)
        return std::nullopt;
    auto answer = discovery.cache->answer_for(*stamp);
    return answer ? found_from(path, *answer) : std::nullopt;
}

void log_found(BackendProgram const& program) {
    core::log_info(kRuntimeLog, "inference backend found", {{"version", program.version}, {"path", program.path}});
}

} // namespace

BackendDiscovery BackendDiscovery::for_this_program(std::optional<std::filesystem::path> cache_file,
                                                    std::chrono::milliseconds limit) {
    auto executable = platform::current_executable();
    return {cache_file ? std::optional(core::ProbeCache(std::move(*cache_file))) : std::nullopt, limit,
            executable ? std::optional(*executable) : std::nullopt};
}

FoundBackend discover_backend(BackendDiscovery const& discovery) {
    auto path = find_llama_server_for(discovery.executable);
    if (!path) {
        core::log_warn(kRuntimeLog, "no inference backend available", {{"error", path.error().display()}});
        return {};
    }
    // The stamp is taken before the checks, so a kept answer is tied to the file as it was found.
    auto const stamp = core::stamp_program(*path);
    if (auto kept = kept_for(discovery, *path, stamp)) {
        log_found(*kept->program);
        return std::move(*kept);
    }
    auto program = check_backend_version(*path, discovery.limit);
    if (!program) {
        core::log_warn(kRuntimeLog, "no inference backend available", {{"error", program.error().display()}});
        return {};
    }
    log_found(*program);
    FoundBackend found{*program, std::nullopt};
    // A program whose options cannot be read is still returned, with its capabilities left empty.
    auto probed = probe_capabilities(*program, discovery.limit);
    if (!probed) {
        core::log_warn(kRuntimeLog, "cannot read the backend's options", {{"error", probed.error().display()}});
        return found;
    }
    found.capabilities = std::move(probed->capabilities);
    // A device listing that timed out leaves accelerator memory unknown; such an answer is not
    // kept, so the next start probes again.
    if (discovery.cache && stamp && probed->devices_answered)
        discovery.cache->keep_if_unchanged(*stamp, answer_json(*found.program, *found.capabilities));
    return found;
}

} // namespace quelvarn::llama
