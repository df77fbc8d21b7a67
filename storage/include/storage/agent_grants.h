#pragma once
// The folders granted to the folder agent. Each call takes the database lock for its own statement;
// any thread may call; all block.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <storage/database.h>

namespace quelvarn::storage {

struct AgentGrant {
    std::string id;
    std::string path;
    std::string label;
    bool enabled = true;
    std::int64_t created_at = 0;
    // Not stored: whether `path` names an existing folder (links followed) when the row was read.
    bool available = false;

    bool operator==(AgentGrant const&) const = default;
};

// Oldest first, `available` computed for each.
[[nodiscard]] Result<std::vector<AgentGrant>> list_agent_grants(Database& database);
// A new folder gets a new row, switched on; a folder already granted (same path text) keeps its id and
// creation time, is switched on and takes the new label.
[[nodiscard]] Status upsert_agent_grant(Database& database, AgentGrant const& grant);
// False when no grant had this id (which is not a failure).
[[nodiscard]] Result<bool> delete_agent_grant(Database& database, std::string_view id);
// False when no grant has this id.
[[nodiscard]] Result<bool> set_agent_grant_enabled(Database& database, std::string_view id, bool enabled);

} // namespace quelvarn::storage
