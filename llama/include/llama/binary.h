#pragma once
// Finding the llama-server program and checking that it answers --version. Runs on the caller's
// thread and waits for the short-lived child processes it starts, each at most the probe limit.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <core/companion.h>
#include <core/error.h>

namespace quelvarn::llama {

struct BackendProgram {
    std::filesystem::path path;
    std::string version; // "llama.cpp 6110", "llama.cpp b6110" or "llama.cpp 0.9.0"
    bool operator==(BackendProgram const&) const = default;
};

// QUELVARN_LLAMA_SERVER (absolute paths only), then the places beside the running executable.
[[nodiscard]] core::Result<BackendProgram> locate_llama_server();
// The same search for a given executable path (none: the executable is unknown).
[[nodiscard]] core::Result<BackendProgram>
locate_llama_server_for(std::optional<std::filesystem::path> const& executable,
                        std::chrono::milliseconds limit = core::kProbeLimit);
// The search alone, starting nothing: the program that decides (the one QUELVARN_LLAMA_SERVER names,
// else the first executable candidate), or the not-found failure listing the places tried.
[[nodiscard]] core::Result<std::filesystem::path>
find_llama_server_for(std::optional<std::filesystem::path> const& executable);

// Runtime "{path} did not answer within 10 s" when the program has not ended within `limit` (it is
// killed with its process group).
[[nodiscard]] core::Result<BackendProgram> check_backend_version(std::filesystem::path const& program,
                                                                 std::chrono::milliseconds limit = core::kProbeLimit);
std::optional<std::string> parse_backend_version(std::string_view printed);

// What a version run printed: standard error, or standard output when standard error is empty,
// with invalid UTF-8 replaced.
std::string version_text_of(std::string_view output, std::string_view error);

} // namespace quelvarn::llama
