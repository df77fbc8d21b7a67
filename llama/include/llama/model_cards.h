#pragma once
// The models view's list: one card per catalogue entry and per installed model outside the catalogue,
// each with its fit, its assessment against the budget now, what it asks of a machine, and whether it
// is installed, loaded, recommended or blocked. Installed models are judged by their load plan (which
// reads their GGUF header); the others by their catalogue figures alone. Any thread; blocks on the
// models folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <core/error.h>
#include <core/json.h>
#include <hardware/machine_rules.h>
#include <hardware/memory_budget.h>
#include <llama/runtime.h>
#include <models/fit_assessment.h>
#include <models/recommendations.h>

namespace quelvarn::llama {

struct ModelCard {
    models::ModelDescriptor descriptor;
    hardware::FitVerdict fit = hardware::FitVerdict::Unknown;
    std::optional<std::uint32_t> memory_class_gb;
    bool recommended = false;
    bool downloadable = false;
    bool installed = false;
    bool verified = false;
    bool damaged = false; // the installed file no longer has its recorded size, or no longer starts as GGUF
    bool loaded = false;
    std::optional<std::string> blocked_reason; // "models.blocked.disk_space"
    models::ModelAssessment assessment;
    hardware::ModelRequirements requirements;
    std::optional<models::RecommendationTier> tier;
};

// The assessment the list and the command line make: the plan's needs when a plan is given, the
// catalogue figure otherwise; a supported architecture and no measured need.
models::ModelAssessment listing_assessment(models::ModelDescriptor const& descriptor,
                                           std::optional<LoadPlan> const& plan,
                                           hardware::HardwareProfile const& hardware, core::MemoryPolicy policy,
                                           std::optional<std::uint64_t> recoverable_bytes);

// The catalogue in its order, then the installed models it does not hold, in the folder's order.
// Fails only when the installed models cannot be listed.
[[nodiscard]] core::Result<std::vector<ModelCard>> list_model_cards(InferenceRuntime& runtime,
                                                                    models::ModelProvider const& store,
                                                                    core::MemoryPolicy policy,
                                                                    std::optional<std::uint64_t> free_disk_bytes);

// The descriptor's fifteen fields, then the card's own, absent values as null.
core::OrderedJson model_card_json(ModelCard const& card);

} // namespace quelvarn::llama
