#pragma once
// The folders the user granted to the folder agent: the registry of usable grants that every search
// and tool consults, the agent's stop flag, and the bodies of the grant commands.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <core/error.h>
#include <core/json.h>
#include <storage/agent_grants.h>
#include <storage/database.h>

namespace quelvarn::agent {

// One stored grant; `available` is computed when the row is read.
using AgentGrant = storage::AgentGrant;

// One usable grant: its id and canonical folder.
struct GrantRoot {
    std::string grant_id;
    std::filesystem::path root;

    bool operator==(GrantRoot const&) const = default;
};

// The usable grants (stored, available and enabled at the last reload, oldest first) and a
// generation that starts at 1 and rises with every replacement, so a running search can tell that
// access changed under it. Shared by reference count; any thread; readers take copies and never hold
// the lock while they touch the file system.
class GrantRegistry {
public:
    std::vector<GrantRoot> snapshot() const;
    // Swaps the list in under the write lock, then raises the generation (after unlocking).
    void replace(std::vector<GrantRoot> roots);
    std::uint64_t generation() const { return m_generation.load(std::memory_order_acquire); }

private:
    mutable std::shared_mutex m_lock;
    std::vector<GrantRoot> m_roots;
    std::atomic<std::uint64_t> m_generation{1};
};

std::shared_ptr<GrantRegistry> new_grant_registry();
std::vector<std::filesystem::path> grant_roots_snapshot(GrantRegistry const& registry);
std::vector<GrantRoot> grant_snapshot_with_ids(GrantRegistry const& registry);
// Keeps the enabled grants, in order.
void replace_grants(GrantRegistry& registry, std::vector<AgentGrant> const& grants);
// Reads every stored grant, gives the available ones to replace_grants and returns the full list.
// A storage failure leaves the registry as it was. Blocks on the database.
[[nodiscard]] core::Result<std::vector<AgentGrant>> reload_grants(GrantRegistry& registry, storage::Database& database);

// Raised (release) by agent_stop, by removing or toggling a grant and at exit; lowered when a
// question run starts; read (acquire) by running searches and tools. Shared by reference count; any
// thread.
class StopFlag {
public:
    void raise() {
        m_raises.fetch_add(1, std::memory_order_acq_rel);
        m_raised.store(true, std::memory_order_release);
    }
    void lower() { m_raised.store(false, std::memory_order_release); }
    bool is_raised() const { return m_raised.load(std::memory_order_acquire); }
    // How often the flag was raised: work that does not lower it (a preview) stops when this changes.
    std::uint64_t raises() const { return m_raises.load(std::memory_order_acquire); }

private:
    std::atomic<bool> m_raised{false};
    std::atomic<std::uint64_t> m_raises{0};
};

// The page's grant list: [{id, path, label, enabled, createdAt, available}, …] in list order.
core::OrderedJson grant_list_json(std::vector<AgentGrant> const& grants);

// A new enabled grant for the folder at `path` (canonicalised); NotFound "cannot open {}: {}",
// InvalidInput "{} is not a folder" or the whole-filesystem text. Reads the file system.
[[nodiscard]] core::Result<AgentGrant> validate_grant_folder(std::filesystem::path const& path,
                                                             std::int64_t created_at);

// The command bodies. Each returns the full stored list after reloading the registry; a failure of
// that reload is the call's failure, while the stored change stays. Block on the database.
// Grants the folder (a folder already stored keeps its id and creation time and is switched on).
[[nodiscard]] core::Result<std::vector<AgentGrant>>
add_agent_folder(storage::Database& database, GrantRegistry& registry, std::filesystem::path const& path);
// An unknown id is no failure. Raises the stop flag.
[[nodiscard]] core::Result<std::vector<AgentGrant>>
remove_agent_folder(storage::Database& database, GrantRegistry& registry, StopFlag& stop, std::string_view grant_id);
// NotFound "no such granted folder: {}" for an unknown id, with nothing changed; otherwise raises
// the stop flag.
[[nodiscard]] core::Result<std::vector<AgentGrant>> set_agent_folder_enabled(storage::Database& database,
                                                                             GrantRegistry& registry, StopFlag& stop,
                                                                             std::string_view grant_id, bool enabled);

} // namespace quelvarn::agent
