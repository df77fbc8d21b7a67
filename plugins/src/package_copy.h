#pragma once
// The installation's copy: the package tree copied as copy_package_tree does, with the entry module's
// digest computed from the bytes as they are written, so the largest file is read once, not twice.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <core/error.h>

namespace quelvarn::plugins {

// Without an entrypoint: nothing. With one: its digest, checked against `declared` as
// verify_entry_sha256 does, after every copy failure and with the same failures.
[[nodiscard]] core::Result<std::optional<std::string>>
copy_package_with_entry_digest(std::filesystem::path const& source, std::filesystem::path const& staged_dir,
                               std::optional<std::string_view> entrypoint, std::optional<std::string_view> declared);

} // namespace quelvarn::plugins
