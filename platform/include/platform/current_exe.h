#pragma once
// The path of the running executable, read from the system, and as the entry point found it at start
// for the children started from it later (the PDF worker, the backend guard). Any thread may call;
// nothing blocks.

#include <filesystem>
#include <optional>

#include <core/error.h>

namespace quelvarn::platform {

// /proc/self/exe, resolved: the one place that reads it.
[[nodiscard]] core::Result<std::filesystem::path> current_executable();

// Stored once; later calls change nothing.
void remember_current_exe(std::filesystem::path path);
std::optional<std::filesystem::path> remembered_exe();

} // namespace quelvarn::platform
