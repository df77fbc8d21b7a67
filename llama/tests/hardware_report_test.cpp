// The hardware report: the budgets follow the runtime's memory policy, the profile is the one given,
// and the server facts stay empty until a probe filled them.

#include <llama/hardware_report.h>

#include <gtest/gtest.h>

#include <hardware/machine_rules.h>

#include "runtime_fixture.h"

namespace quelvarn::llama {
namespace {

// Each policy is set on the same runtime in turn. The report must echo that policy, the budget
// computed straight from the machine for it, and the Eco profile passed in, not anything else the
// runtime holds.
TEST(HardwareReport, FollowsTheRuntimesPolicyAndNamesTheGivenProfile) {
    quelvarn::test::TempDir dir;
    auto store = std::make_shared<models::ModelProvider>(dir.path());
    auto machine = test::roomy_machine();
    // 3 GiB of 8 GiB of swap is in use, and the test expects the report to count that as heavy
    // swap under both policies.
    machine.swap_total_bytes = 8ull << 30;
    machine.swap_used_bytes = 3ull << 30;
    // The probe lists two flags, so the report carries a flag count of 2 alongside the version
    // text.
    BackendCapabilities probed{std::nullopt, "llama.cpp b6110", {"--ctx-size", "--threads"}};
    InferenceRuntime runtime(store, machine, std::nullopt, probed);
    for (auto policy : {core::MemoryPolicy::Safe, core::MemoryPolicy::Advanced}) {
        SCOPED_TRACE(core::memory_policy_text(policy));
        runtime.set_memory_policy(policy);
        auto const report = assemble_hardware_report(runtime, core::PerformanceProfile::Eco);
        EXPECT_EQ(report.policy, policy);
        EXPECT_EQ(report.budget, hardware::compute_memory_budget(machine, policy));
        EXPECT_EQ(report.profile, core::PerformanceProfile::Eco);
        EXPECT_EQ(report.hardware, machine);
        EXPECT_EQ(report.recommended_threads, hardware::recommend_thread_count(machine));
        EXPECT_TRUE(report.swap_is_heavy);
        EXPECT_EQ(report.backend_version, "llama.cpp b6110");
        EXPECT_EQ(report.backend_flag_count, 2u);
        // No model has been loaded, so the post-unload budget and resident bytes stay empty and
        // nothing is generating.
        EXPECT_EQ(report.budget_after_unload, std::nullopt);
        EXPECT_EQ(report.loaded_resident_bytes, std::nullopt);
        EXPECT_EQ(report.generations_in_flight, 0u);
    }

    // A runtime built without a probe must leave both backend fields null in the JSON, rather than
    // an empty string or zero.
    InferenceRuntime unprobed(store, machine, std::nullopt, std::nullopt);
    auto const json = hardware_report_json(assemble_hardware_report(unprobed, core::PerformanceProfile::Balanced));
    EXPECT_EQ(json["profile"], "balanced");
    EXPECT_EQ(json["policy"], "balanced");
    EXPECT_TRUE(json["backend_version"].is_null());
    EXPECT_TRUE(json["backend_flag_count"].is_null());
}

} // namespace
} // namespace quelvarn::llama
