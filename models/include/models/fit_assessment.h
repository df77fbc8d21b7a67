#pragma once
// Whether one model can run on this machine right now and how well: a verdict, the message keys that
// say why (the verdict's first, then the budget's, the estimate's and the languages'), and the figures
// behind it. Pure; reads no file and takes no lock; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <core/json.h>
#include <core/profiles.h>
#include <hardware/hardware_profile.h>
#include <hardware/machine_rules.h>
#include <hardware/memory_budget.h>
#include <models/model_records.h>

namespace quelvarn::models {

using hardware::EstimateSource;

enum class ModelCompatibility : std::uint8_t {
    Recommended = 0, // never produced by the assessment; the list marks its recommended model apart
    Compatible = 1,
    Limited = 2,
    ReducedContext = 3,
    MemoryPressure = 4,
    TooLarge = 5,
    UnsupportedArchitecture = 6,
    Unknown = 7,
};

// "recommended", "compatible", "limited", "reduced_context", "memory_pressure", "too_large",
// "unsupported_architecture", "unknown".
std::string_view model_compatibility_name(ModelCompatibility compatibility);

struct AssessmentInput {
    ModelDescriptor descriptor;
    hardware::HardwareProfile hardware;
    core::MemoryPolicy memory_policy = core::MemoryPolicy::Balanced;
    bool architecture_supported = true;
    std::optional<std::uint64_t> measured_need_bytes;
    std::optional<std::uint64_t> planned_need_bytes;
    std::optional<std::uint64_t> reduced_need_bytes;
    std::optional<std::uint32_t> planned_context_length;
    std::optional<std::uint32_t> reduced_context_length;
    std::optional<std::uint64_t> recoverable_bytes; // what unloading the running model gives back
};

struct ModelAssessment {
    ModelCompatibility compatibility = ModelCompatibility::Unknown;
    std::vector<std::string> reasons; // the verdict's key first
    std::optional<std::uint64_t> required_bytes;
    EstimateSource estimate_source = EstimateSource::Unknown;
    std::optional<std::uint64_t> budget_bytes;
    std::optional<std::uint64_t> budget_if_calm_bytes;
    std::optional<std::uint64_t> budget_after_unload_bytes;
    std::optional<std::uint64_t> recoverable_bytes;
    hardware::MemoryBudget budget; // without its reasons, which moved into `reasons`
    std::string model_id;
    std::optional<std::uint32_t> planned_context_length;
    std::optional<std::uint32_t> reduced_context_length;
    core::MemoryPolicy memory_policy = core::MemoryPolicy::Balanced;
};

// Never fails: every missing fact leads to a verdict. The first rule that applies: unsupported
// architecture; unknown need; unknown budget; with a budget above 0, need ≤ ⌊0.8 × budget⌋ compatible,
// need ≤ budget limited, reduced need ≤ budget reduced_context; the smaller need fits after unloading
// (recoverable 0 counts as absent), then when calm: memory_pressure; else too_large.
ModelAssessment assess_model_fit(AssessmentInput const& input);

} // namespace quelvarn::models
