/*
 * Runs one capability of an installed wasm plug-in and turns the result into a RunOutcome or an
 * error. run_capability checks the installed record and the request, reads the module under a size
 * cap, checks its magic bytes and its recorded hash, writes the capability input, creates a fresh
 * session, and calls the export through call_plugin_entry with host functions bound to that
 * session. Only after the engine returns is the session locked, to read the host calls it
 * recorded. A failed run is reported by choose_run_failure, which prefers what the host calls show
 * over the engine's own text. entry_check gives install a check of the module's initial memory
 * against the same limits.
 */
#include <plugin_host/run.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <core/fd.h>
#include <core/text.h>
#include <plugins/install.h>
#include <plugins/manifest.h>

#include "module_memory.h"

namespace quelvarn::plugin_host {

using core::CoreError;
using core::Result;
using plugins::InstalledPlugin;
namespace fs = std::filesystem;

namespace {

// Every read failure becomes a plug-in error that names the path, with the reason after a colon.
CoreError cannot_read(fs::path const& path, std::string_view why) {
    return CoreError::plugin(fmt::format("cannot read {}: {}", path.string(), why));
}

// The whole module, refused unread when it is larger than a run may hold.
Result<std::string> read_module_file(fs::path const& path) {
    // O_NONBLOCK lets the open return at once instead of waiting, for example on a FIFO that has
    // no writer.
    auto fd = core::open_fd(path, O_RDONLY | O_NONBLOCK);
    if (!fd)
        return core::fail(cannot_read(path, fd.error().text));
    struct stat info {};
    if (::fstat(fd->get(), &info) != 0)
        return core::fail(cannot_read(path, core::os_error_text(errno)));
    // Built once and used both for the size from fstat and for the bytes actually read.
    auto too_large = cannot_read(path, "the module is larger than 64 MiB");
    // Refuses before reading anything when the reported size is already over the cap. The size
    // fstat reports can be 0 or out of date for some files, so the loop below checks again as it
    // reads.
    if (static_cast<std::uint64_t>(info.st_size) > kMaxModuleBytes)
        return core::fail(too_large);
    std::string bytes;
    // A 262144-byte (256 KiB) stack buffer, so a module at the cap takes a few hundred reads, not
    // thousands.
    char buffer[262'144];
    for (;;) {
        auto got = ::read(fd->get(), buffer, sizeof buffer);
        // A read interrupted by a signal is retried rather than reported.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return core::fail(cannot_read(path, core::os_error_text(errno)));
        if (got == 0)
            return bytes;
        bytes.append(buffer, static_cast<std::size_t>(got));
        // Checked after each append, so the string can pass the cap by less than one buffer (at
        // most 262143 bytes) before the read is refused.
        if (bytes.size() > kMaxModuleBytes)
            return core::fail(too_large);
    }
}

} // namespace

// Picks the error for a failed run in a fixed order: any denied host call, then any throttled one,
// then the first failing host function the session recorded, and only then the engine's failure.
// For example, calls [throttled, denied] give the permission message naming the denied call, even
// though the throttled call came first.
CoreError choose_run_failure(PluginSession const& session, std::vector<HostCall> const& calls, CoreError call_failure) {
    for (auto const& call : calls)
        if (std::holds_alternative<HostCallDenied>(call.outcome))
            return CoreError::permission_denied(
                fmt::format("plugin {} called {} without the required permission", session.plugin_id, call.function));
    for (auto const& call : calls)
        if (std::holds_alternative<HostCallThrottled>(call.outcome))
            return CoreError::permission_denied(fmt::format("plugin {} exceeded its budget of {} host calls at {}",
                                                            session.plugin_id, session.limits.max_host_calls,
                                                            call.function));
    if (session.first_failure)
        return CoreError::runtime(
            fmt::format("plugin {} could not run: {}", session.plugin_id, *session.first_failure));
    return call_failure;
}

namespace {

// Turns the bytes the export returned into an outcome. Each step refuses: a reply that does not
// parse, a reply that carries an error, a reply with no output, and an output longer than
// max_output_bytes.
Result<RunOutcome> outcome_from_reply(std::string_view plugin_id, PluginLimits const& limits, std::string const& bytes,
                                      bool used_mock, std::vector<HostCall> calls, std::uint64_t duration_ms) {
    auto reply = read_reply(bytes);
    if (!reply)
        return core::fail(
            CoreError::plugin(fmt::format("plugin {} returned a malformed reply: {}", plugin_id, reply.error().text)));
    // The error is checked before the output, so a reply that carries both fails. A missing code
    // or message is shown as "error" or "no message", and excerpt bounds what the plug-in wrote.
    if (reply->error)
        return core::fail(CoreError::plugin(fmt::format("plugin {} reported {}: {}", plugin_id,
                                                        core::excerpt(reply->error->code.value_or("error")),
                                                        core::excerpt(reply->error->message.value_or("no message")))));
    if (!reply->output)
        return core::fail(CoreError::plugin(fmt::format("plugin {} returned no output", plugin_id)));
    // A length exactly equal to max_output_bytes passes.
    if (reply->output->size() > limits.max_output_bytes)
        return core::fail(CoreError::plugin(
            fmt::format("plugin {} returned more than {} bytes", plugin_id, limits.max_output_bytes)));
    return RunOutcome{std::move(*reply->output), used_mock, std::move(calls), duration_ms};
}

} // namespace

namespace {

// The page words a call stopped by one of the engine's limits by that limit, not by the engine's text.
core::ErrorCase limit_case(engine::CallLimit limit) {
    // A stop caused by None, or by any value outside the switch, maps to General.
    switch (limit) {
    case engine::CallLimit::Time:
        return core::ErrorCase::PluginTimeLimit;
    case engine::CallLimit::Memory:
        return core::ErrorCase::PluginMemoryLimit;
    case engine::CallLimit::ExitStatus:
        return core::ErrorCase::PluginExitStatus;
    case engine::CallLimit::None:
        break;
    }
    return core::ErrorCase::General;
}

// The limit itself, so that the page can name it without asking for the host's limits.
core::ErrorFields limit_fields(engine::CallLimit limit, PluginLimits const& limits) {
    // Only the time and memory limits carry a field. An exit status or no limit gives empty
    // fields.
    switch (limit) {
    case engine::CallLimit::Time:
        return {{"limit_ms", static_cast<std::int64_t>(limits.call_timeout.count())}};
    case engine::CallLimit::Memory:
        return {{"limit_bytes", static_cast<std::int64_t>(limits.memory_limit_bytes())}};
    case engine::CallLimit::ExitStatus:
    case engine::CallLimit::None:
        break;
    }
    return {};
}

// The error case and fields come from the engine's limit, so a caller can tell a timeout from an
// out-of-memory stop without parsing the text.
CoreError call_failure(std::string text, engine::CallResult const& result, PluginLimits const& limits) {
    return CoreError{core::ErrorKind::Plugin, std::move(text), limit_case(result.limit),
                     limit_fields(result.limit, limits)};
}

} // namespace

// Translates the host limits into engine limits, runs the export, and maps each engine stage to a
// result. The host functions passed in all share the one session, so every host call the module
// makes is admitted and recorded there.
Result<std::string> call_plugin_entry(PluginLimits const& limits, std::string const& module_bytes,
                                      std::string const& export_name, std::string const& input,
                                      SharedSession const& session) {
    engine::EngineLimits engine_limits;
    engine_limits.memory_max_pages = limits.memory_max_pages;
    engine_limits.call_timeout_ms = static_cast<std::uint64_t>(limits.call_timeout.count());
    auto result = engine::call_export(module_bytes, export_name, input, engine_limits, bind_host_functions(session));
    switch (result.stage) {
    case engine::CallStage::Done:
        return std::move(result.output);
    // A failure while instantiating, such as a start function that traps or runs out of time,
    // keeps the limit case and fields.
    case engine::CallStage::Instantiate:
        return core::fail(
            call_failure(fmt::format("cannot instantiate plugin: {}", core::excerpt(result.failure)), result, limits));
    // A missing export is reported as not found, with no limit information.
    case engine::CallStage::MissingExport:
        return core::fail(
            CoreError::not_found(fmt::format("the module exports no function named {}", core::excerpt(export_name))));
    // Falls through to the failure below, which is also reached for any stage value the switch
    // does not name.
    case engine::CallStage::Call:
        break;
    }
    return core::fail(call_failure(
        fmt::format("plugin call {} failed: {}", core::excerpt(export_name), core::excerpt(result.failure)), result,
        limits));
}

// Captures the limits by value, so the check stays valid after the caller's limits are gone.
plugins::EntryCheck entry_check(PluginLimits const& limits) {
    return [limits](fs::path const& module_path) -> core::Status {
        auto const pages = initial_memory_pages(module_path);
        // A module whose headers cannot be read passes this check and is left to later steps. An
        // initial memory exactly at the limit passes; 300 pages against a limit of 256 fails with
        // PluginMemoryLimit and the fields limit_bytes and reason "initial_memory".
        if (!pages || *pages <= limits.memory_max_pages)
            return {};
        return core::fail(
            CoreError{core::ErrorKind::Plugin,
                      fmt::format("the module's initial memory of {} pages is above the limit of {} pages", *pages,
                                  limits.memory_max_pages),
                      core::ErrorCase::PluginMemoryLimit,
                      {{"limit_bytes", static_cast<std::int64_t>(limits.memory_limit_bytes())},
                       {"reason", std::string("initial_memory")}}});
    };
}

// The checks run from cheapest to dearest: the installed record and the request come before any
// file is read, and the hash check comes before the engine runs.
Result<RunOutcome> run_capability(PluginHost const& host, InstalledPlugin const& plugin,
                                  CapabilityRequest const& request) {
    auto const& manifest = plugin.manifest;
    auto const& id = manifest.id;
    if (!plugin.compatible)
        return core::fail(CoreError::plugin(fmt::format("plugin {} is not compatible with this host", id)));
    if (!plugin.enabled)
        return core::fail(CoreError::plugin(fmt::format("plugin {} is disabled", id)));
    if (manifest.kind != plugins::PluginKind::Wasm)
        return core::fail(CoreError::unsupported(
            fmt::format("plugin {} is not a wasm plugin; declarative skills are interpreted elsewhere", id)));
    // The first declared capability whose id matches is used.
    auto capability = std::find_if(manifest.capabilities.begin(), manifest.capabilities.end(),
                                   [&](auto const& declared) { return declared.id == request.capability_id; });
    if (capability == manifest.capabilities.end())
        return core::fail(CoreError::not_found(
            fmt::format("plugin {} does not declare capability {}", id, core::excerpt(request.capability_id))));
    // The input size is refused here, before the module is read.
    if (request.input.size() > host.limits.max_input_bytes)
        return core::fail(
            CoreError::invalid_input(fmt::format("input must be at most {} bytes", host.limits.max_input_bytes)));
    if (!manifest.entrypoint)
        return core::fail(CoreError::plugin(fmt::format("plugin {} declares no entrypoint", id)));
    // TRY returns the error from the caller at once when the entrypoint does not resolve inside
    // the package, or when the file cannot be read.
    auto module_path = TRY(plugins::resolve_in_package(fs::path(plugin.path), *manifest.entrypoint));
    auto module_bytes = TRY(read_module_file(module_path));
    // Needs the four magic bytes plus a four-byte version, so anything shorter than 8 bytes is
    // refused. Only the magic bytes are compared, not the version.
    if (module_bytes.size() < 8 || module_bytes.compare(0, 4, std::string_view("\0asm", 4)) != 0)
        return core::fail(CoreError::plugin(fmt::format("{} is not a WebAssembly module", module_path.string())));
    // Checked only when a hash was recorded at install. The hex digests are compared without
    // regard to letter case.
    if (plugin.entry_sha256 &&
        !core::equal_ignoring_ascii_case(plugins::sha256_file_hex(module_bytes), *plugin.entry_sha256))
        return core::fail(CoreError::plugin(
            fmt::format("plugin {}'s module has changed since it was installed; reinstall it to run it again", id)));

    // A request without a locale gets "en".
    auto input = write_capability_input({capability->id, request.input, request.options, request.locale.value_or("en"),
                                         std::string(plugins::kHostApiVersion)});
    auto session = new_plugin_session(id, plugin.granted, host.host, host.limits);
    // The duration covers only the engine call, not reading or hashing the module.
    auto started = std::chrono::steady_clock::now();
    // The export called is the capability's entry when it names one, else the capability id
    // itself.
    auto export_name = capability->entry.value_or(capability->id);
    auto output = call_plugin_entry(host.limits, module_bytes, export_name, input, session);
    auto elapsed = std::chrono::steady_clock::now() - started;
    auto duration_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());

    // The session is locked only after the call has returned, when no host function can still be
    // holding it. A poisoned lock fails the run.
    auto guard = session->lock();
    if (!guard)
        return core::fail(CoreError::plugin("session poisoned"));
    // Copied while the lock is held, so the list passed on does not depend on the session after
    // the guard is gone.
    auto calls = (*guard)->host_calls;
    if (!output)
        return core::fail(choose_run_failure(**guard, calls, output.error()));
    return outcome_from_reply(id, host.limits, *output, (*guard)->used_mock, std::move(calls), duration_ms);
}

} // namespace quelvarn::plugin_host
