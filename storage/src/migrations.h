#pragma once
// The schema's migrations, in order: migration n takes a file from version n-1 to n.

#include <array>
#include <filesystem>
#include <span>

#include <storage/database.h>

namespace quelvarn::storage {

extern std::array<char const*, CURRENT_SCHEMA_VERSION> const MIGRATIONS;

// open_database with another list of migrations, so tests can make one fail.
[[nodiscard]] Result<Connection> open_database_with(std::filesystem::path const& path,
                                                    std::span<char const* const> migrations);

} // namespace quelvarn::storage
