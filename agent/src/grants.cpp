/*
 * Keeps the folders the agent may read in a shared registry and keeps that registry in step with
 * the stored grants. Readers copy the roots under a shared lock, and each replacement bumps a
 * generation counter. A reload lists every stored grant and keeps the ones marked available. Of
 * those, only the enabled ones become roots. The reload then returns the full stored list for
 * display. Adding a folder validates and canonicalizes it before storing. Removing or toggling a
 * grant changes the store, raises the stop flag, and then reloads.
 */
#include <agent/grants.h>

#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include <core/ids.h>
#include <core/log.h>
#include <core/text.h>

#include "log_targets.h"

namespace quelvarn::agent {

namespace {

std::string path_text(std::filesystem::path const& path) {
    return core::lossy_utf8(path.native());
}

} // namespace

// Returns a copy, so the caller can keep using the roots after the lock is released while another
// thread replaces them.
std::vector<GrantRoot> GrantRegistry::snapshot() const {
    std::shared_lock lock(m_lock);
    return m_roots;
}

void GrantRegistry::replace(std::vector<GrantRoot> roots) {
    {
        std::unique_lock lock(m_lock);
        m_roots = std::move(roots);
    }
    // The counter is bumped only after the new roots are in place, so a reader that sees the new
    // generation finds them in its next snapshot.
    m_generation.fetch_add(1, std::memory_order_acq_rel);
}

std::shared_ptr<GrantRegistry> new_grant_registry() {
    return std::make_shared<GrantRegistry>();
}

// Keeps only the root paths, in registry order, and drops the grant ids.
std::vector<std::filesystem::path> grant_roots_snapshot(GrantRegistry const& registry) {
    std::vector<std::filesystem::path> roots;
    for (auto& grant : registry.snapshot())
        roots.push_back(std::move(grant.root));
    return roots;
}

std::vector<GrantRoot> grant_snapshot_with_ids(GrantRegistry const& registry) {
    return registry.snapshot();
}

// Disabled grants are dropped here. reload_grants has already dropped unavailable ones, so a root
// needs both flags set.
void replace_grants(GrantRegistry& registry, std::vector<AgentGrant> const& grants) {
    std::vector<GrantRoot> roots;
    for (auto const& grant : grants)
        if (grant.enabled)
            roots.push_back({grant.id, grant.path});
    registry.replace(std::move(roots));
}

// The result holds every stored grant, but only available ones reach the registry. Example: with
// three stored grants, one unavailable and one disabled, the registry gets one root and the caller
// still sees three.
core::Result<std::vector<AgentGrant>> reload_grants(GrantRegistry& registry, storage::Database& database) {
    auto grants = TRY(storage::list_agent_grants(database));
    std::vector<AgentGrant> available;
    for (auto const& grant : grants)
        if (grant.available)
            available.push_back(grant);
    replace_grants(registry, available);
    return grants;
}

core::OrderedJson grant_list_json(std::vector<AgentGrant> const& grants) {
    auto list = core::OrderedJson::array();
    for (auto const& grant : grants) {
        core::OrderedJson item;
        item["id"] = grant.id;
        item["path"] = grant.path;
        item["label"] = grant.label;
        item["enabled"] = grant.enabled;
        item["createdAt"] = grant.created_at;
        item["available"] = grant.available;
        list.push_back(std::move(item));
    }
    return list;
}

core::Result<AgentGrant> validate_grant_folder(std::filesystem::path const& path, std::int64_t created_at) {
    std::error_code error;
    // canonical resolves links and relative parts and fails on a missing path, which is reported
    // as not found.
    auto canonical = std::filesystem::canonical(path, error);
    if (error)
        return core::fail(core::CoreError::not_found(
            fmt::format("cannot open {}: {}", core::excerpt(path_text(path)), core::os_error_text(error))));
    // If is_directory cannot read the status, it sets the error and returns false, so that case is
    // also reported as not a folder.
    if (!std::filesystem::is_directory(canonical, error))
        return core::fail(core::CoreError::invalid_input(fmt::format("{} is not a folder", path_text(path))));
    if (canonical == canonical.root_path())
        return core::fail(core::CoreError::invalid_input(
            "Quelvarn will not take the whole filesystem as one folder. Choose the project or documents folder "
            "you actually want it to see."));
    // The grant gets a fresh id, its canonical path, and its last component as the label, and
    // starts out enabled and available.
    return AgentGrant{core::uuid_v4(), path_text(canonical), path_text(canonical.filename()), true, created_at, true};
}

core::Result<std::vector<AgentGrant>> add_agent_folder(storage::Database& database, GrantRegistry& registry,
                                                       std::filesystem::path const& path) {
    // Validation comes before storing, so a refused folder never reaches the database.
    auto grant = TRY(validate_grant_folder(path, core::unix_now()));
    TRY_VOID(storage::upsert_agent_grant(database, grant));
    core::log_info(kAgentLog, "the user granted read-only access to a folder", {{"path", grant.path}});
    return reload_grants(registry, database);
}

core::Result<std::vector<AgentGrant>> remove_agent_folder(storage::Database& database, GrantRegistry& registry,
                                                          StopFlag& stop, std::string_view grant_id) {
    // The page removes a grant it listed; one already gone leaves nothing to do but reload.
    TRY(storage::delete_agent_grant(database, grant_id));
    stop.raise();
    core::log_info(kAgentLog, "a folder grant was removed", {{"grant_id", core::excerpt(grant_id)}});
    return reload_grants(registry, database);
}

core::Result<std::vector<AgentGrant>> set_agent_folder_enabled(storage::Database& database, GrantRegistry& registry,
                                                               StopFlag& stop, std::string_view grant_id,
                                                               bool enabled) {
    // A false result means no grant had that id. It is reported as not found, without raising the
    // stop flag or reloading.
    if (!TRY(storage::set_agent_grant_enabled(database, grant_id, enabled)))
        return core::fail(
            core::CoreError::not_found(fmt::format("no such granted folder: {}", core::excerpt(grant_id))));
    stop.raise();
    return reload_grants(registry, database);
}

} // namespace quelvarn::agent
