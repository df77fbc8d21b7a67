#pragma once
// SHA-256 checks of model files. Any thread; each call reads the whole file once, in 256 KiB pieces.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <core/error.h>
#include <models/verification.h>

namespace quelvarn::models {

// 64 lower-case hexadecimal digits; Io "cannot open {}: {}" or "cannot read {}: {}".
[[nodiscard]] core::Result<std::string> sha256_file(std::filesystem::path const& path);

// {reason: "checksum_mismatch"}: the fact beside a failure whose file is not the one published, for the
// page to word.
core::ErrorFields checksum_mismatch_fields();

// Compares without regard to ASCII letter case; no other normalisation.
[[nodiscard]] core::Result<Verification> verify_file_sha256(std::filesystem::path const& path,
                                                            std::optional<std::string_view> expected);

// The outcome for a computed digest: verified, mismatch or no_trusted_checksum.
Verification judge_digest(std::string actual, std::optional<std::string_view> expected);

// Checks an installed model against its descriptor's digest and rewrites its sidecar with the outcome.
[[nodiscard]] core::Result<Verification> verify_installed_model(std::filesystem::path const& folder,
                                                                std::string_view id);

} // namespace quelvarn::models
