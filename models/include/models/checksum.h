#pragma once
// SHA-256 checks of model files. Any thread; each call reads the whole file once, in 256 KiB pieces.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <core/error.h>
#include <models/model_records.h>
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

// Whether an installed model's file still has the size recorded when it was installed. A cut-off (or
// otherwise changed) copy is the damaged-model case (damaged_model, naming the model): InvalidInput "the file
// of {id} has {size} bytes, but it had {recorded} when it was installed: it is incomplete or damaged". Passes
// when no size was recorded; a size that cannot be read is Io.
[[nodiscard]] core::Status check_installed_size(InstalledModel const& model, std::filesystem::path const& weights);

// Checks an installed model against its descriptor's digest and rewrites its sidecar with the outcome. A
// model without an expected digest is held to what its sidecar recorded when it was installed: its size
// (check_installed_size), then its digest, when one was recorded: another is the damaged-model case (naming
// the model), InvalidInput "the file of {id} has the SHA-256 {actual}, but it had {recorded} when it was installed: it
// is damaged or was changed", and the same one is no_trusted_checksum with `matches_record`. A file that
// matches its published digest is recorded with its own size. A failure leaves the sidecar as it was.
[[nodiscard]] core::Result<Verification> verify_installed_model(std::filesystem::path const& folder,
                                                                std::string_view id);

} // namespace quelvarn::models
