/*
 * Derives idle-unload minutes from the performance profile and pushes the stored app settings into
 * the runtime.
 */
#include <llama/runtime_settings.h>

namespace quelvarn::llama {

std::uint32_t default_idle_minutes(PerformanceProfile profile) {
    switch (profile) {
    case PerformanceProfile::Eco:
        return 2;
    case PerformanceProfile::Balanced:
        return 15;
    case PerformanceProfile::Performance:
        return 60;
    }
    // Reached only for a value outside the listed enumerators.
    return 15;
}

void apply_settings_to_runtime(InferenceRuntime& runtime, storage::AppSettings const& settings) {
    runtime.set_performance_profile(settings.performance_profile);
    runtime.set_memory_policy(settings.memory_policy);
    // A stored value wins over the profile default; with none under Eco, the result is enabled
    // with 2 minutes.
    auto const minutes =
        settings.unload_after_idle_minutes.value_or(default_idle_minutes(settings.performance_profile));
    // An explicit 0 means never.
    runtime.set_idle_unload({minutes > 0, minutes});
    runtime.set_plan_overrides({settings.context_length_override, settings.threads_override});
}

} // namespace quelvarn::llama
