#pragma once
// The values the inference runtime hands out: the record of the running model, the runtime's status,
// the idle-unload setting and outcome, a planned switch, an installed model found for loading and the
// diagnostics of the running server, with their JSON forms. Plain values; any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <core/error.h>
#include <core/json.h>
#include <hardware/hardware_profile.h>
#include <llama/generation_options.h>
#include <llama/load_plan.h>
#include <models/model_records.h>

namespace quelvarn::llama {

struct LoadedModel {
    std::string model_id;
    std::string backend; // the server program's version text
    Accelerator accelerator = Accelerator::Cpu;
    std::uint32_t context_length = 0; // what the server allocated
    std::uint32_t gpu_layers = 0;
    std::uint32_t threads = 0;
    std::uint16_t port = 0;
    std::uint32_t pid = 0;
    std::int64_t loaded_at = 0;
    std::uint64_t load_ms = 0;
    ThinkingSupport thinking = ThinkingSupport::Unknown;
    bool operator==(LoadedModel const&) const = default;
};

// The eleven keys in declaration order.
core::OrderedJson loaded_model_json(LoadedModel const& model);

namespace runtime_state {
struct NotConfigured {
    std::string reason; // "runtime.backend_missing"
    bool operator==(NotConfigured const&) const = default;
};
struct Idle {
    bool operator==(Idle const&) const = default;
};
struct Dormant {
    std::string model_id;
    bool operator==(Dormant const&) const = default;
};
struct Loading {
    std::string model_id;
    bool operator==(Loading const&) const = default;
};
struct Ready {
    LoadedModel model;
    bool operator==(Ready const&) const = default;
};
struct Failed {
    std::string code;
    std::string message;
    // The failure itself, for callers that pass it on.
    core::CoreError error{core::ErrorKind::Runtime, {}};
    bool operator==(Failed const&) const = default;
};
} // namespace runtime_state

using RuntimeStatus = std::variant<runtime_state::NotConfigured, runtime_state::Idle, runtime_state::Dormant,
                                   runtime_state::Loading, runtime_state::Ready, runtime_state::Failed>;

// {"state": "ready", …the LoadedModel keys} and so on.
core::OrderedJson runtime_status_json(RuntimeStatus const& status);
// The model id of a Ready or Loading status.
std::optional<std::string> busy_model_id(RuntimeStatus const& status);

struct IdleUnload {
    bool enabled = false;
    std::uint32_t minutes = 0;
    bool operator==(IdleUnload const&) const = default;
};

// What one idle-unload check did.
struct IdleUnloadResult {
    enum class Kind { Nothing, Skipped, Unloaded };
    Kind kind = Kind::Nothing;
    std::string error;                // Skipped: why
    std::optional<std::uint32_t> pid; // Unloaded: the server that was stopped, when one ran
};

struct FoundModel {
    models::InstalledModel model;
    std::string path; // the checked weights file
};

struct SwitchPlan {
    std::optional<std::string> from_model_id;
    std::string to_model_id;
    std::optional<std::uint64_t> recoverable_bytes;
    bool requires_unload = false;
    std::uint64_t generations_in_flight = 0;
    std::optional<std::uint64_t> required_bytes;
    std::optional<std::uint64_t> budget_now_bytes;
    std::optional<std::uint64_t> budget_after_unload_bytes;
    bool fits_after_unload = false;
    std::vector<std::string> notes; // runtime.switch.* keys
    bool operator==(SwitchPlan const&) const = default;
};

core::OrderedJson switch_plan_json(SwitchPlan const& plan);

// A fresh measurement of the machine, taken while a switch waits for the memory to come back.
using HardwareProbe = std::function<hardware::HardwareProfile()>;

// What the runtime can tell about its server program and the server running now.
struct RuntimeDiagnostics {
    std::optional<std::string> backend_version; // of the program in the runtime's slot
    std::optional<std::string> backend_path;
    std::optional<std::uint16_t> port;
    std::optional<std::uint32_t> pid;
    std::optional<std::uint64_t> resident_bytes; // measured now
    std::optional<std::uint32_t> context_length;
    std::optional<std::uint32_t> gpu_layers;
    std::optional<std::uint32_t> threads;
    std::optional<std::uint64_t> kv_cache_bytes; // of the plan the server was started with
    std::vector<std::string> plan_notes;         // that plan's runtime.note.* keys
    std::vector<std::string> log_tail;           // the server's kept output, oldest first
    bool operator==(RuntimeDiagnostics const&) const = default;
};

core::OrderedJson runtime_diagnostics_json(RuntimeDiagnostics const& diagnostics);

} // namespace quelvarn::llama
