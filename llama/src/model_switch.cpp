/*
 * Plans and performs moving the inference runtime from its busy model to another one. plan_switch
 * only reads state: the current and target ids, the bytes the running backend would give back, and
 * two memory budgets, one now and one with those bytes returned. It adds note keys describing what
 * a switch would do. switch_model_to acts: it returns early when the target is already ready and
 * refuses while generations run unless told to interrupt. It then releases the current model,
 * waits for that process to end, takes a fresh hardware snapshot and starts the target.
 */
#include <llama/runtime.h>

#include <thread>

#include <fmt/format.h>

#include <core/log.h>
#include <core/text.h>
#include <hardware/memory_budget.h>
#include <platform/process_facts.h>

#include "log_targets.h"

namespace quelvarn::llama {

namespace {

// False when either size is unknown, so an unestimated model or an unknown budget never counts as
// fitting. Example: required 6 GB and budget 8 GB gives true; an absent budget gives false.
bool fits(std::optional<std::uint64_t> required, std::optional<std::uint64_t> budget) {
    return required && budget && *budget >= *required;
}

// Polls every 25 ms for at most 5 seconds and returns at the deadline without an error, so a slow
// exit only delays the next start.
void wait_until_gone(std::uint32_t pid) {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (platform::process_alive(pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
}

} // namespace

SwitchPlan InferenceRuntime::plan_switch(std::string const& target) {
    SwitchPlan plan;
    plan.to_model_id = target;
    plan.from_model_id = busy_model_id(runtime_status());
    plan.recoverable_bytes = backend_resident_bytes();
    auto const hardware = hardware_snapshot();
    auto const policy = current_memory_policy();
    // Already being loaded is only a note; the rest of the plan is still computed.
    if (plan.from_model_id == target)
        plan.notes.emplace_back("runtime.switch.already_loaded");
    // Planned with the risk accepted, as the model list does: a model the budget refuses still shows
    // what it needs.
    if (auto planned = plan_load(target, true))
        plan.required_bytes = planned->estimated_total_bytes;
    plan.budget_now_bytes = hardware::compute_memory_budget(hardware, policy).bytes;
    // The second budget counts the recoverable bytes as freed, so a model that fits only once the
    // current backend exits shows up here.
    plan.budget_after_unload_bytes = hardware::compute_memory_budget(hardware, policy, plan.recoverable_bytes).bytes;
    plan.fits_after_unload = fits(plan.required_bytes, plan.budget_after_unload_bytes);
    bool const fits_now = fits(plan.required_bytes, plan.budget_now_bytes);
    // Any busy model has to be stopped, even when the target would fit alongside it.
    plan.requires_unload = plan.from_model_id.has_value();
    if (plan.requires_unload) {
        plan.notes.emplace_back("runtime.switch.will_stop_current");
        // Example: the target needs 10 GB, the budget now is 6 GB and after unloading it is 12 GB.
        // fits_now is false and fits_after_unload is true, so this note is added.
        if (!fits_now && plan.fits_after_unload)
            plan.notes.emplace_back("runtime.switch.needs_the_memory_back");
    }
    plan.generations_in_flight = generations_in_flight();
    if (plan.generations_in_flight > 0)
        plan.notes.emplace_back("runtime.switch.generation_in_flight");
    if (!plan.fits_after_unload)
        plan.notes.emplace_back("runtime.switch.will_not_fit");
    return plan;
}

core::Result<LoadedModel> InferenceRuntime::switch_model_to(std::string const& target, bool interrupt, bool accept_risk,
                                                            HardwareProbe const& measure) {
    auto const status = runtime_status();
    // The ready model is returned without stopping anything. A target still in Loading does not
    // match here and goes through the full switch.
    if (auto const* ready = std::get_if<runtime_state::Ready>(&status); ready && ready->model.model_id == target)
        return ready->model;
    auto const running = generations_in_flight();
    if (running > 0 && !interrupt)
        return core::fail(core::CoreError::runtime(
            fmt::format("{} generation(s) are still running; switching to {} would interrupt them", running,
                        core::excerpt(target))));
    // Read before release_model so the log can report what the old backend held.
    auto const released = backend_resident_bytes();
    auto const stopped = TRY(release_model());
    if (stopped) {
        // stopped holds a pid only when a process was stopped; waiting for it lets its memory come
        // back before the hardware snapshot is taken.
        wait_until_gone(*stopped);
        core::log_info(kRuntimeLog, "the previous model released its memory",
                       {{"pid", *stopped}, {"released_bytes", released.value_or(0)}});
    }
    // Taken after the release so the load's memory budget sees the freed memory.
    store_hardware_snapshot(measure());
    auto loaded = start_model(target, accept_risk);
    // The previous model is already gone here, so its loss is stated in front of the load error.
    if (!loaded) {
        auto error = std::move(loaded).error();
        error.text = fmt::format("stopped the previous model but {} still would not load: {}", core::excerpt(target),
                                 error.text);
        return core::fail(std::move(error));
    }
    return loaded;
}

} // namespace quelvarn::llama
