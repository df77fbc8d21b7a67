#pragma once
// The set-once program and capability slots of the runtime, and the check the interface runs again
// after the user repaired an installation. Any thread may call; recheck_backend blocks on a child.

#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include <llama/binary.h>
#include <llama/capabilities.h>

namespace quelvarn::llama {

// Each slot is filled at most once; a later fill keeps the first value.
class BackendSlots {
public:
    std::optional<BackendProgram> program() const;
    std::optional<BackendCapabilities> capabilities() const;
    // True when this call filled the slot.
    bool fill_program(BackendProgram program);
    bool fill_capabilities(BackendCapabilities capabilities);

private:
    mutable std::mutex m_mutex;
    std::optional<BackendProgram> m_program;
    std::optional<BackendCapabilities> m_capabilities;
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

// Runs the given program once with --version and names the outcome.
BackendCheck check_backend_program(std::filesystem::path const& program);

// Finds (and probes) the program when the slots are still empty, then checks it. Never fails; a
// reload of the model after a ready result is the runtime's part.
BackendCheck recheck_backend(BackendSlots& slots);

} // namespace quelvarn::llama
