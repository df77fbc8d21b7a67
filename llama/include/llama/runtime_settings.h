#pragma once
// The settings that steer the runtime (performance profile, memory policy, idle unloading and the
// plan overrides), applied from the settings record. Never fails: a value behind a broken runtime lock
// is skipped. Any thread.

#include <cstdint>

#include <llama/runtime.h>
#include <storage/settings.h>

namespace quelvarn::llama {

// The idle minutes a profile implies when the record names none: eco 2, balanced 15, performance 60.
std::uint32_t default_idle_minutes(PerformanceProfile profile);

void apply_settings_to_runtime(InferenceRuntime& runtime, storage::AppSettings const& settings);

} // namespace quelvarn::llama
