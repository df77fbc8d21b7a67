/*
 * Keeps a backend program and its capabilities in slots that are each filled at most once, and
 * checks whether a given llama-server program can run. BackendSlots either runs the configured
 * discovery lazily on the first read or takes values through fill_program and fill_capabilities;
 * discovery only fills slots that are still empty, so values supplied earlier win.
 * check_backend_program sorts a program into Ready, Missing, Blocked or Broken by looking at the
 * file and then running it with --version. recheck_backend locates a program when the slots are
 * empty, fills them, then checks it. backend_check_json and backend_check_debug render every check
 * variant, for answers and for logs.
 */
#include <llama/backend_check.h>

#include <cerrno>
#include <sys/stat.h>

#include <fmt/format.h>

#include <core/companion.h>
#include <core/log.h>
#include <platform/current_exe.h>
#include <platform/subprocess.h>

#include "log_targets.h"
#include "overloaded.h"

namespace quelvarn::llama {

namespace {

// Yields false both when stat fails and when the path names something other than a regular file,
// such as a directory.
bool names_regular_file(std::filesystem::path const& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

} // namespace

BackendSlots::BackendSlots(BackendDiscovery discovery)
    : m_discovery(std::move(discovery)) {}

void BackendSlots::discover_once() const {
    // This is the fast path that skips call_once. The acquire load pairs with the release store
    // made after the slots are written, so a caller that sees true also sees the filled values.
    if (!m_discovery || m_discovered.load(std::memory_order_acquire))
        return;
    // Concurrent first readers wait inside call_once until the single discovery run has ended.
    std::call_once(m_discover, [this] {
        auto found = discover_backend(*m_discovery);
        {
            std::lock_guard lock(m_mutex);
            // Only empty slots are filled, so a program or capabilities given through the fill
            // methods while discovery ran are kept.
            if (!m_program)
                m_program = std::move(found.program);
            if (!m_capabilities)
                m_capabilities = std::move(found.capabilities);
        }
        // This is set only after the slots are written, which lets settled() and the fast path
        // treat discovery as done.
        m_discovered.store(true, std::memory_order_release);
    });
}

// Copies what the slots hold now under the lock, and never starts discovery.
FoundBackend BackendSlots::filled() const {
    std::lock_guard lock(m_mutex);
    return {m_program, m_capabilities};
}

// Runs discovery first if it has not happened yet, then returns a copy of the slot, which stays
// empty when nothing was found.
std::optional<BackendProgram> BackendSlots::program() const {
    discover_once();
    std::lock_guard lock(m_mutex);
    return m_program;
}

std::optional<BackendCapabilities> BackendSlots::capabilities() const {
    discover_once();
    std::lock_guard lock(m_mutex);
    return m_capabilities;
}

// True when there is nothing to discover or discovery has finished; calling it never starts
// discovery.
bool BackendSlots::settled() const {
    return !m_discovery || m_discovered.load(std::memory_order_acquire);
}

std::chrono::milliseconds BackendSlots::probe_limit() const {
    return m_discovery ? m_discovery->limit : core::kProbeLimit;
}

// With a discovery this is its stored executable, which may be empty; without one, the running
// program's path is asked for on each call.
std::optional<std::filesystem::path> BackendSlots::executable() const {
    if (m_discovery)
        return m_discovery->executable;
    auto running = platform::current_executable();
    return running ? std::optional(*running) : std::nullopt;
}

// Answers false and changes nothing when the slot already holds a program; fill_capabilities below
// follows the same rule.
bool BackendSlots::fill_program(BackendProgram program) {
    std::lock_guard lock(m_mutex);
    if (m_program)
        return false;
    m_program = std::move(program);
    return true;
}

bool BackendSlots::fill_capabilities(BackendCapabilities capabilities) {
    std::lock_guard lock(m_mutex);
    if (m_capabilities)
        return false;
    m_capabilities = std::move(capabilities);
    return true;
}

// Each variant becomes an object whose "state" names it. NotFound carries no path because nothing
// was located.
nlohmann::ordered_json backend_check_json(BackendCheck const& check) {
    using nlohmann::ordered_json;
    return std::visit(
        Overloaded{
            [](backend_check::Ready const& ready) {
                return ordered_json{{"state", "ready"}, {"path", ready.path}, {"version", ready.version}};
            },
            [](backend_check::Missing const& missing) {
                return ordered_json{{"state", "missing"}, {"path", missing.path}};
            },
            [](backend_check::Blocked const& blocked) {
                return ordered_json{{"state", "blocked"}, {"path", blocked.path}, {"detail", blocked.detail}};
            },
            [](backend_check::Broken const& broken) {
                return ordered_json{{"state", "broken"}, {"path", broken.path}, {"detail", broken.detail}};
            },
            [](backend_check::NotFound const& not_found) {
                return ordered_json{{"state", "not_found"}, {"detail", not_found.detail}};
            },
        },
        check);
}

// The {:?} specifier quotes and escapes each string, and the doubled braces print literally,
// giving for example Missing { path: "/opt/x" }.
std::string backend_check_debug(BackendCheck const& check) {
    return std::visit(
        Overloaded{
            [](backend_check::Ready const& ready) {
                return fmt::format("Ready {{ path: {:?}, version: {:?} }}", ready.path, ready.version);
            },
            [](backend_check::Missing const& missing) { return fmt::format("Missing {{ path: {:?} }}", missing.path); },
            [](backend_check::Blocked const& blocked) {
                return fmt::format("Blocked {{ path: {:?}, detail: {:?} }}", blocked.path, blocked.detail);
            },
            [](backend_check::Broken const& broken) {
                return fmt::format("Broken {{ path: {:?}, detail: {:?} }}", broken.path, broken.detail);
            },
            [](backend_check::NotFound const& not_found) {
                return fmt::format("NotFound {{ detail: {:?} }}", not_found.detail);
            },
        },
        check);
}

// The order matters. A path that is not a regular file is Missing without anything being started.
// A time-out is Broken, and ENOENT at start also counts as Missing because the file can vanish
// between stat and run. Any other start error is Blocked, with the OS text as detail.
BackendCheck check_backend_program(std::filesystem::path const& program, std::chrono::milliseconds limit) {
    auto path = program.string();
    if (!names_regular_file(program))
        return backend_check::Missing{path};
    auto ran = platform::run_and_collect_within(program, {"--version"}, limit);
    if (!ran && ran.error().kind == platform::RunFailure::Kind::TimedOut)
        return backend_check::Broken{path, fmt::format("did not answer within {}", core::limit_text(limit))};
    if (!ran) {
        if (ran.error().error == ENOENT)
            return backend_check::Missing{path};
        return backend_check::Blocked{path, core::os_error_text(ran.error().error)};
    }
    // A status with no exit code (-1) is described by its own text; a nonzero exit code is
    // reported by number.
    if (ran->status.code_or_minus_one() == -1)
        return backend_check::Broken{path, ran->status.describe()};
    if (!ran->status.success())
        return backend_check::Broken{path, fmt::format("exit status {}", ran->status.code_or_minus_one())};
    // An unparsable version does not make the program unusable: it is Ready with "unknown
    // version".
    auto version = parse_backend_version(version_text_of(ran->output, ran->error));
    return backend_check::Ready{path, version.value_or("unknown version")};
}

// With no program held, one is located and version-checked afresh. A failed capability probe still
// lets the program be filled. The program is read back from the slot, so a program another caller
// filled first is the one checked.
BackendCheck recheck_backend(BackendSlots& slots) {
    auto program = slots.program();
    if (!program) {
        auto found = locate_llama_server_for(slots.executable(), slots.probe_limit());
        if (!found)
            return backend_check::NotFound{found.error().display()};
        core::log_info(kBinaryLog, "inference backend found on recheck", {{"path", found->path}});
        if (auto probed = probe_backend_capabilities(*found, slots.probe_limit()))
            slots.fill_capabilities(std::move(*probed));
        slots.fill_program(*found);
        program = slots.program();
    }
    // The program is always run again here, even when it was just located, so the result describes
    // it as it is now; Ready is logged as info and the rest as a warning.
    auto check = check_backend_program(program->path, slots.probe_limit());
    if (auto const* ready = std::get_if<backend_check::Ready>(&check))
        core::log_info(kBinaryLog, "inference backend checked: ready",
                       {{"path", ready->path}, {"version", ready->version}});
    else
        core::log_warn(kBinaryLog, "inference backend checked: not usable", {{"other", backend_check_debug(check)}});
    return check;
}

} // namespace quelvarn::llama
