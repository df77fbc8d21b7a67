#pragma once
// The `hardware` command family: the hardware report, the memory account, the recommendations, the
// load plan under each profile and the benchmark record. Runs on the command line's thread; the
// memory account blocks for half a second, the benchmark for a load and one generation.

#include <string>
#include <vector>

#include <core/error.h>
#include <hardware/hardware_profile.h>
#include <hardware/memory_budget.h>

#include <desktop/cli/run_cli.h>

namespace quelvarn::desktop::cli {

core::Result<std::string> cli_hardware(CliContext& context, std::vector<std::string> const& args);

// "{class} — {:.1} MB/s swapped out, {:.1} MB/s paged out, over {:.1}s", or
// "not measured (one reading gives no rate)" when a figure is missing.
std::string paging_text(hardware::PagingRates const& rates);

// The report's sections; `backend` and `backend_options` are the runtime's server facts as text.
struct ReportFacts {
    hardware::HardwareProfile hardware;
    hardware::MemoryBudget budget;
    std::string profile;
    std::uint32_t threads = 0;
    std::string backend;
    std::string backend_options;
};
std::string hardware_report_text(ReportFacts const& facts);

} // namespace quelvarn::desktop::cli
