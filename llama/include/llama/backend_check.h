#pragma once
// The set-once program and capability slots of the runtime, and the check the interface runs again
// after the user repaired an installation. Any thread may call; recheck_backend blocks on a child.

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include <llama/backend_discovery.h>
#include <llama/binary.h>
#include <llama/capabilities.h>

namespace quelvarn::llama {

// Each slot is filled at most once; a later fill keeps the first value. Slots made with a discovery
// are filled by it at the first read that needs them; a read meanwhile on another thread waits for it.
class BackendSlots {
public:
    BackendSlots() = default;
    explicit BackendSlots(BackendDiscovery discovery);

    // Discovers first when that is still to do.
    std::optional<BackendProgram> program() const;
    std::optional<BackendCapabilities> capabilities() const;
    // True once the slots hold what they will hold: made without a discovery, or discovered.
    bool settled() const;
    // True when this call filled the slot.
    bool fill_program(BackendProgram program);
    bool fill_capabilities(BackendCapabilities capabilities);
    // The time limit of one probe of the program.
    std::chrono::milliseconds probe_limit() const;
    // Where the program is looked for again: the discovery's executable, else the running one.
    std::optional<std::filesystem::path> executable() const;

private:
    void discover_once() const;
    FoundBackend filled() const;

    std::optional<BackendDiscovery> m_discovery;
    mutable std::once_flag m_discover;
    mutable std::atomic<bool> m_discovered{false};
    mutable std::mutex m_mutex;
    mutable std::optional<BackendProgram> m_program;
    mutable std::optional<BackendCapabilities> m_capabilities;
};

namespace backend_check {
struct Ready {
    std::string path;
    std::string version;
};
struct Missing {
    std::string path;
};
struct Blocked {
    std::string path;
    std::string detail;
};
struct Broken {
    std::string path;
    std::string detail;
};
struct NotFound {
    std::string detail;
};
} // namespace backend_check

using BackendCheck = std::variant<backend_check::Ready, backend_check::Missing, backend_check::Blocked,
                                  backend_check::Broken, backend_check::NotFound>;

// {"state": "ready", "path": …, "version": …} and so on.
nlohmann::ordered_json backend_check_json(BackendCheck const& check);
// The variant and its fields, for the log: Broken { path: "/x", detail: "exit status 1" }.
std::string backend_check_debug(BackendCheck const& check);

// Runs the given program once with --version and names the outcome; one that does not answer within
// `limit` is Broken "did not answer within 10 s".
BackendCheck check_backend_program(std::filesystem::path const& program,
                                   std::chrono::milliseconds limit = core::kProbeLimit);

// Finds (and probes) the program when the slots are still empty, then checks it. Never fails; a
// reload of the model after a ready result is the runtime's part.
BackendCheck recheck_backend(BackendSlots& slots);

} // namespace quelvarn::llama
