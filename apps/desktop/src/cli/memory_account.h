#pragma once
// The hardware family's longer texts: the memory account (which measures paging itself over half a
// second) and the three recommendations.

#include <optional>
#include <string>

#include <core/error.h>
#include <hardware/hardware_profile.h>
#include <storage/settings.h>

#include <desktop/cli/run_cli.h>

namespace quelvarn::desktop::cli {

core::Result<std::string> memory_account(CliContext& context, std::optional<std::string> const& model_id);

core::Result<std::string> recommendations(CliContext& context, hardware::HardwareProfile const& snapshot,
                                          storage::AppSettings const& settings);

} // namespace quelvarn::desktop::cli
