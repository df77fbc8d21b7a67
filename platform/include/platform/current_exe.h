#pragma once
// The path of the running executable as the entry point found it at start, for the children started
// from it later (the PDF worker, the backend guard). Any thread may call; nothing blocks.

#include <filesystem>
#include <optional>

namespace quelvarn::platform {

// Stored once; later calls change nothing.
void remember_current_exe(std::filesystem::path path);
std::optional<std::filesystem::path> remembered_exe();

} // namespace quelvarn::platform
