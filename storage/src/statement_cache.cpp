/*
 * Holds prepared SQLite statements in heap slots, found by comparing SQL text one by one, and
 * finalizes them together on destruction.
 */
#include "statement_cache.h"

#include <algorithm>

namespace quelvarn::storage {

StatementCache::~StatementCache() {
    for (auto const& kept : m_kept)
        sqlite3_finalize(kept->statement);
}

StatementCache::Kept* StatementCache::find(std::string_view sql) {
    auto found = std::ranges::find_if(m_kept, [&](auto const& kept) { return kept->sql == sql; });
    return found == m_kept.end() ? nullptr : found->get();
}

StatementCache::Kept* StatementCache::keep(std::string_view sql, sqlite3_stmt* statement) {
    // Stored as in use, since the caller has just prepared it in order to run it.
    m_kept.push_back(std::make_unique<Kept>(Kept{sql, statement, true}));
    return m_kept.back().get();
}

} // namespace quelvarn::storage
