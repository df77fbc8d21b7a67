#pragma once
// Bringing models up and down on the runtime: the installed-model lookup, the load with its checks,
// plan and smaller retries, unloading, releasing, starting, restarting, switching and the switch
// preview. Loads and stops block the calling thread (a load up to 4 server starts).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <core/error.h>
#include <core/json.h>
#include <llama/runtime.h>

namespace quelvarn::llama {

struct FoundModel {
    models::InstalledModel model;
    std::string path; // the checked weights file
};

// NotFound "{id} is not installed", or the store's failure.
[[nodiscard]] core::Result<FoundModel> find_installed_model(InferenceRuntime& runtime, std::string_view id);

// The plan a load of this model would use now; loads nothing.
[[nodiscard]] core::Result<LoadPlan> plan_load(InferenceRuntime& runtime, std::string_view id);

// The caller holds the lifecycle lock and noted `counter` from unload_counter before taking it.
[[nodiscard]] core::Result<LoadedModel> load_model(InferenceRuntime& runtime, std::string_view id, bool accept_risk,
                                                   std::uint64_t counter);
// Leaves the state Idle; the pid of the server it stopped, if one ran.
[[nodiscard]] core::Result<std::optional<std::uint32_t>> unload_model(InferenceRuntime& runtime);
// Makes a load in progress give up, then unloads and forgets the selected model.
[[nodiscard]] core::Result<std::optional<std::uint32_t>> release_model(InferenceRuntime& runtime);
[[nodiscard]] core::Result<LoadedModel> start_model(InferenceRuntime& runtime, std::string const& id, bool accept_risk);
[[nodiscard]] core::Result<LoadedModel> restart_model(InferenceRuntime& runtime);

// Resident memory of the running server; none when nothing runs or it cannot be read.
std::optional<std::uint64_t> backend_resident_bytes(InferenceRuntime& runtime);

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

// Never fails and changes nothing.
SwitchPlan plan_switch(InferenceRuntime& runtime, std::string const& target);

using HardwareProbe = std::function<hardware::HardwareProfile()>;

[[nodiscard]] core::Result<LoadedModel> switch_model_to(InferenceRuntime& runtime, std::string const& target,
                                                        bool interrupt, bool accept_risk, HardwareProbe const& measure);

} // namespace quelvarn::llama
