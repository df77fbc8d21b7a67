// The hardware family: the paging text and the report's layout on a fixed machine, and the
// subcommands run through the built program.

#include <desktop/cli/hardware_family.h>
#include <desktop/cli/help_text.h>

#include <gtest/gtest.h>

#include <core/json.h>

#include "cli_run_fixture.h"

namespace quelvarn::desktop::cli {
namespace {

using cli_fixture::CliFixture;

TEST(HardwareTexts, PagingNeedsEveryFigure) {
    // The expected figures match 256 × 4096 bytes = 1 MiB/s swapped out and 10 × 4096 ≈ 0.04 MB/s
    // paged out, which rounds to 0.0 at one decimal.
    hardware::PagingRates measured{10.0, 256.0, 0.5, 4096};
    auto const text = paging_text(measured);
    EXPECT_TRUE(text.ends_with(" — 1.0 MB/s swapped out, 0.0 MB/s paged out, over 0.5s")) << text;
    // Only the form of the leading level word is checked, not which of the three levels these
    // rates get.
    EXPECT_TRUE(text.starts_with("Idle ") || text.starts_with("Light ") || text.starts_with("Heavy ")) << text;
    // Each pointer-to-member clears one rate field in turn, so every field is shown to be needed
    // on its own.
    for (auto missing : {&hardware::PagingRates::pageouts_per_sec, &hardware::PagingRates::swapouts_per_sec,
                         &hardware::PagingRates::interval_secs}) {
        // The copy is taken inside the loop so that each pass clears exactly one field and leaves
        // the others as measured.
        auto rates = measured;
        rates.*missing = std::nullopt;
        EXPECT_EQ(paging_text(rates), "not measured (one reading gives no rate)");
    }
    // A missing page size also gives the "not measured" text, since no MB/s figure can be derived
    // without it.
    auto no_page_size = measured;
    no_page_size.page_size_bytes = std::nullopt;
    EXPECT_EQ(paging_text(no_page_size), "not measured (one reading gives no rate)");
}

// The whole report is compared as one string, so any change to a label, column width, section
// order or fallback text ("unknown", "?") must be made here too.
TEST(HardwareTexts, ReportOfAFixedMachine) {
    hardware::HardwareProfile machine;
    machine.os = "linux";
    machine.arch = "x86_64";
    machine.cpu_cores_physical = 8;
    machine.cpu_cores_usable = 6;
    machine.gpu_name = "Test GPU";
    machine.gpu_cores = 32;
    machine.total_memory_bytes = 16ull << 30;
    // The extra 5 bytes show that available memory is cut down to whole MB: (8 << 30) + 5 bytes
    // prints as 8192 MB.
    machine.available_memory_bytes = (8ull << 30) + 5;
    machine.swap_used_bytes = 0;
    machine.memory_pressure = hardware::MemoryPressure::Warning;
    machine.accelerators = {hardware::Accelerator::Cpu, hardware::Accelerator::Vulkan};
    machine.power_source = hardware::PowerSource::battery(42);
    machine.thermal = hardware::ThermalState::Nominal;
    hardware::MemoryBudget budget;
    budget.bytes = 6ull << 30;
    budget.basis = hardware::BudgetBasis::AvailableMemory;
    budget.reasons = {"hardware.budget.a", "hardware.budget.b"};
    // The aggregate holds the machine, the budget, the profile name, the thread count, the backend
    // name and its options text, in that order.
    auto text = hardware_report_text({machine, budget, "eco", 6, "llama.cpp b1", "0"});
    EXPECT_EQ(text, "--- machine ---\n"
                    "os              linux ?\n"
                    "arch            x86_64\n"
                    "cpu             unknown\n"
                    "cores           8 physical (? performance + ? efficiency)\n"
                    "usable cores    6 (the processors this process may run on)\n"
                    "gpu             Test GPU (32 cores)\n"
                    "unified memory  false\n"
                    "acceleration    Cpu, Vulkan\n"
                    "\n"
                    "--- memory ---\n"
                    "total           16384 MB\n"
                    "available       8192 MB\n"
                    "free            unknown\n"
                    "reclaimable     unknown\n"
                    "wired           unknown\n"
                    "compressed      unknown\n"
                    "swap            0 MB of unknown (accumulated, not a rate)\n"
                    "paging now      not measured (one reading gives no rate)\n"
                    "pressure        Warning\n"
                    "free disk       unknown\n"
                    "\n"
                    "--- power ---\n"
                    "power source    Battery { percent: 42 }\n"
                    "thermal         Nominal\n"
                    "\n"
                    "--- what Quelvarn would do ---\n"
                    "profile         eco\n"
                    "memory budget   6144 MB (basis AvailableMemory)\n"
                    "threads         6\n"
                    "backend         llama.cpp b1\n"
                    "backend options 0\n"
                    "budget notes    hardware.budget.a, hardware.budget.b");

    // A cgroup quota that sets the usable cores is named; one that allows more than the mask is not.
    auto usable_line = [&](std::optional<hardware::CpuQuota> quota) {
        // The lambda captures `machine` by reference and changes it, so a quota set by one call
        // stays set for any later report.
        machine.cpu_quota = quota;
        auto const report = hardware_report_text({machine, budget, "eco", 6, "llama.cpp b1", "0"});
        auto const start = report.find("usable cores");
        // Cuts out just the "usable cores" line, from its label up to the next newline.
        return report.substr(start, report.find('\n', start) - start);
    };
    // A quota of 550000 over 100000 gives 5.50 processors, which the report names as the source of
    // the usable cores.
    EXPECT_EQ(usable_line(hardware::CpuQuota{550'000, 100'000}),
              "usable cores    6 (the CPU quota of this process's cgroup, 5.50 processors)");
    // A quota of 800000 over 100000 gives 8 processors, above the 6 the mask allows, so the report
    // names the mask instead.
    EXPECT_EQ(usable_line(hardware::CpuQuota{800'000, 100'000}),
              "usable cores    6 (the processors this process may run on)");
}

// Shorthand for substring checks on the CLI output.
bool contains(std::string const& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

// The fixture is given /bin/false as the backend program, so every run here reports no backend.
TEST(HardwareCommand, ReportMemoryAndRecommendations) {
    CliFixture cli("/bin/false");
    // A bare `hardware` gives the same report as `hardware report`.
    auto report = cli.run({"hardware"});
    ASSERT_EQ(report.status, 0) << report.err;
    EXPECT_TRUE(report.out.starts_with("--- machine ---\nos              linux ")) << report.out;
    EXPECT_TRUE(contains(report.out, "\npaging now      not measured (one reading gives no rate)\n"));
    // The named program fails its version check, so the runtime has none.
    EXPECT_TRUE(contains(report.out, "\nbackend         none found\nbackend options unknown\n"));
    auto named = cli.run({"--profile", "eco", "hardware", "report"});
    // The stored profile is reported, not the one given for this run.
    EXPECT_TRUE(contains(named.out, "\nprofile         balanced\n")) << named.out;

    // `hardware diagnose` prints the numbered memory sections. Without a model, section 4 (the
    // verdict) is left out and section 5 ends the output.
    auto memory = cli.run({"hardware", "diagnose"});
    ASSERT_EQ(memory.status, 0) << memory.err;
    EXPECT_TRUE(memory.out.starts_with("--- 1. what the operating system reported ---\ntotal              "));
    EXPECT_TRUE(contains(memory.out, "MB/s swapped out, ")) << memory.out;
    EXPECT_TRUE(contains(memory.out, "\n--- 2. what Quelvarn computed ---\npolicy             balanced\n"));
    EXPECT_FALSE(contains(memory.out, "--- 4."));
    EXPECT_TRUE(memory.out.ends_with("\n--- 5. what unloading the running model would free ---\nnothing is loaded, so "
                                     "there is nothing to recover\n\n"));
    // Unlike `--profile` above, a `--policy` given for this run is the one reported. Naming a
    // model adds section 4.
    auto judged = cli.run({"--policy", "safe", "hardware", "memory", "nosuch"});
    EXPECT_TRUE(contains(judged.out, "\npolicy             safe\n")) << judged.out;
    EXPECT_TRUE(contains(judged.out,
                         "\n--- 4. the verdict for this model ---\nmodel              nosuch\nneeds          "
                         "    unknown\n"))
        << judged.out;
    // A model that is not installed has no known need, so no verdict can be reached.
    EXPECT_TRUE(contains(judged.out, "\nverdict            cannot be judged\n"));

    auto recommend = cli.run({"hardware", "recommend"});
    ASSERT_EQ(recommend.status, 0) << recommend.err;
    // The first line gives the current profile, policy and budget, followed by a blank line and
    // the three tier rows.
    EXPECT_TRUE(recommend.out.starts_with("profile balanced  policy balanced  budget ")) << recommend.out;
    for (auto tier : {"\n\nfast       ", "\nbalanced   ", "\nquality    "})
        EXPECT_TRUE(contains(recommend.out, tier)) << tier << recommend.out;

    auto unknown = cli.run({"hardware", "frob"});
    // An unknown subcommand fails with status 1 and appends the full help text to the error.
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err,
              "error [invalid_input]: invalid input: unknown hardware command: frob\n\n" + help_text() + "\n");
}

// One model is planned under each of the three profiles.
TEST(HardwareCommand, ProfilesPlanEachProfileAndSurviveRefusals) {
    CliFixture cli;
    cli.install("m");
    auto got = cli.run({"hardware", "profiles", "m"});
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_TRUE(got.out.starts_with("what each profile would do with m:\n\neco          context ")) << got.out;
    EXPECT_TRUE(contains(got.out, "\nbalanced     context ")) << got.out;
    EXPECT_TRUE(contains(got.out, "\nperformance  context ")) << got.out;

    // A refusal is printed on each profile's row, and the command itself still exits with 0.
    auto refused = cli.run({"hardware", "profiles", "nosuch"});
    ASSERT_EQ(refused.status, 0) << refused.err;
    EXPECT_EQ(refused.out, "what each profile would do with nosuch:\n\n"
                           "eco          refused: not found: nosuch is not installed\n"
                           "balanced     refused: not found: nosuch is not installed\n"
                           "performance  refused: not found: nosuch is not installed\n");

    // Leaving out the model id fails with the help text, like other wrong use.
    auto missing = cli.run({"hardware", "profiles"});
    EXPECT_EQ(missing.err, "error [invalid_input]: invalid input: expected a model id\n\n" + help_text() + "\n");
}

TEST(HardwareCommand, BenchmarkPrintsTheRecordInItsOrder) {
    CliFixture cli;
    cli.install("m");
    struct Case {
        std::string max_tokens;
        int want;
    };
    // Each pair holds the max_tokens argument and the value expected in the record: a large value
    // comes back as 512, a leading plus sign is accepted, a non-number gives 96, and a small value
    // is raised to 16.
    Case const cases[] = {{"5000", 512}, {"+20", 20}, {"abc", 96}, {"4", 16}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.max_tokens);
        auto got = cli.run({"hardware", "benchmark", "m", c.max_tokens});
        ASSERT_EQ(got.status, 0) << got.err;
        ASSERT_TRUE(got.out.starts_with("--- measured ---\n{\n  \"model_id\": \"m\",\n")) << got.out;
        // Skipping 17 characters drops the "--- measured ---" heading and its newline. The ordered
        // JSON type keeps keys in the order they were printed.
        auto record = core::OrderedJson::parse(got.out.substr(17));
        std::vector<std::string> keys;
        for (auto const& [key, value] : record.items())
            keys.push_back(key);
        // The field order of the printed record is checked as well as its contents.
        EXPECT_EQ(keys, (std::vector<std::string>{"model_id", "backend", "profile", "accelerator", "context_length",
                                                  "gpu_layers", "threads", "batch_size", "kv_cache_type", "load_ms",
                                                  "prompt_tokens", "completion_tokens", "first_token_ms", "total_ms",
                                                  "tokens_per_second", "peak_resident_bytes", "prompt", "max_tokens",
                                                  "measured_at"}));
        EXPECT_EQ(record["max_tokens"], c.want);
        EXPECT_EQ(record["prompt"], "List three facts about the Alps.");
        EXPECT_EQ(record["accelerator"], "cpu");
    }
}

} // namespace
} // namespace quelvarn::desktop::cli

namespace quelvarn::desktop::cli::cli_fixture {
namespace {

// A header whose cache geometry saturates (2^32-1 blocks, 2^32-1 wide) is too large, never "fits".
TEST(HardwareCommand, ASaturatedHeaderIsJudgedTooLarge) {
    CliFixture cli;
    // Only a header is written: block count and embedding length are both at the largest u32, with
    // one attention head and one KV head.
    auto const huge = quelvarn::test::GgufWriter()
                          .text("general.architecture", "llama")
                          .u32("llama.block_count", 0xFFFF'FFFFu)
                          .u32("llama.context_length", 4096)
                          .u32("llama.embedding_length", 0xFFFF'FFFFu)
                          .u32("llama.attention.head_count", 1)
                          .u32("llama.attention.head_count_kv", 1)
                          .header();
    // The model is installed from the header bytes alone under the id "huge".
    ASSERT_TRUE(is_ok(quelvarn::test::install_model(cli.data() / "models", {.id = "huge"}, huge)));
    auto judged = cli.run({"hardware", "memory", "huge"});
    ASSERT_EQ(judged.status, 0) << judged.err;
    // "fits" is only searched for after the verdict line, so earlier text that happens to contain
    // the word does not count.
    auto const at = judged.out.find("\nverdict ");
    ASSERT_NE(at, std::string::npos) << judged.out;
    EXPECT_EQ(judged.out.find("fits", at), std::string::npos) << judged.out;
    EXPECT_EQ(judged.out.find("needs              320 MB"), std::string::npos) << judged.out;

    // Starting the runtime with this model is refused as well, with exit status 1 and an
    // insufficient_memory error.
    auto started = cli.run({"runtime", "start", "huge"});
    EXPECT_EQ(started.status, 1) << started.out;
    EXPECT_TRUE(started.err.starts_with("error [insufficient_memory]: ")) << started.err;
}

} // namespace
} // namespace quelvarn::desktop::cli::cli_fixture
