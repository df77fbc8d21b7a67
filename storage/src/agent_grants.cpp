/*
 * Keeps the agent_grants table of granted folder paths: listing every grant oldest first, adding
 * or re-enabling one by path, deleting one by id and switching one on or off by id. Each call
 * holds the database lock for its single statement, and each listed grant also reports whether its
 * folder exists on disk at the moment of listing.
 */
#include <storage/agent_grants.h>

#include <filesystem>
#include <system_error>

#include "statement.h"

namespace quelvarn::storage {

namespace {

bool is_existing_folder(std::string const& path) {
    // The error_code overload reports a failure instead of throwing, so an unreadable or vanished
    // path counts as not a folder and the listing never fails because of the disk.
    std::error_code error;
    return std::filesystem::is_directory(path, error);
}

Result<AgentGrant> next_grant_row(Statement const& row) {
    auto id = TRY(row.text(0));
    auto path = TRY(row.text(1));
    auto label = TRY(row.text(2));
    // Any nonzero stored value reads as enabled.
    auto enabled = TRY(row.integer(3)) != 0;
    auto created_at = TRY(row.integer(4));
    // Checked each time the row is read, never stored: a grant whose folder was removed still
    // lists, marked unavailable.
    bool available = is_existing_folder(path);
    return AgentGrant{std::move(id), std::move(path), std::move(label), enabled, created_at, available};
}

} // namespace

Result<std::vector<AgentGrant>> list_agent_grants(Database& database) {
    auto locked = TRY(lock_database(database));
    auto statement = TRY(Statement::prepare(locked->handle(), "SELECT id, path, label, enabled, created_at "
                                                              "FROM agent_grants ORDER BY created_at ASC"));
    std::vector<AgentGrant> grants;
    while (TRY(statement.step()))
        grants.push_back(TRY(next_grant_row(statement)));
    return grants;
}

Status upsert_agent_grant(Database& database, AgentGrant const& grant) {
    auto locked = TRY(lock_database(database));
    auto statement = TRY(Statement::prepare(locked->handle(),
                                            "INSERT INTO agent_grants (id, path, label, enabled, created_at) "
                                            "VALUES (?1, ?2, ?3, 1, ?4) "
                                            "ON CONFLICT(path) DO UPDATE SET enabled = 1, label = excluded.label",
                                            {grant.id, grant.path, grant.label, grant.created_at}));
    TRY(statement.run());
    return {};
}

Result<bool> delete_agent_grant(Database& database, std::string_view id) {
    auto locked = TRY(lock_database(database));
    auto statement = TRY(Statement::prepare(locked->handle(), "DELETE FROM agent_grants WHERE id = ?1", {id}));
    // True only when a row with that id existed; an unknown id is answered with false, not with an
    // error.
    return TRY(statement.run()) != 0;
}

Result<bool> set_agent_grant_enabled(Database& database, std::string_view id, bool enabled) {
    auto locked = TRY(lock_database(database));
    auto statement =
        TRY(Statement::prepare(locked->handle(), "UPDATE agent_grants SET enabled = ?2 WHERE id = ?1", {id, enabled}));
    return TRY(statement.run()) != 0;
}

} // namespace quelvarn::storage
