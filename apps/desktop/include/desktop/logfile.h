#pragma once
// Process-wide logging set-up: standard error plus logs/quelvarn.log of the default data folder.

#include <cstdint>
#include <filesystem>

namespace quelvarn::desktop {

inline constexpr std::uintmax_t kLogRotateBytes = 2 * 1024 * 1024;

// Moves quelvarn.log to quelvarn.log.1 when it is larger than 2 MiB; failures are ignored.
void rotate_log_file(std::filesystem::path const& log_file);

// Reads QUELVARN_LOG and NO_COLOR once and installs both outputs. Never fails: without a data
// folder, or when the file cannot be prepared, logging goes to standard error alone.
void setup_logging();

} // namespace quelvarn::desktop
