#pragma once
// The statements a connection keeps prepared, so that SQL run on every chat turn is only bound again
// rather than parsed and planned again. Belongs to its Connection and is used under its lock only.

#include <memory>
#include <string_view>
#include <vector>

#include <sqlite3.h>

namespace quelvarn::storage {

class StatementCache {
public:
    // One kept statement; `in_use` while a Statement has it.
    struct Kept {
        std::string_view sql;
        sqlite3_stmt* statement = nullptr;
        bool in_use = false;
    };

    StatementCache() = default;
    StatementCache(StatementCache const&) = delete;
    StatementCache& operator=(StatementCache const&) = delete;
    // Finalizes every kept statement; none may be in use.
    ~StatementCache();

    // The statement kept for `sql`, in use or not; nullptr when none is kept for it.
    Kept* find(std::string_view sql);
    // Keeps `statement`, just prepared for `sql` (a text that lives as long as the program), in use.
    Kept* keep(std::string_view sql, sqlite3_stmt* statement);

private:
    std::vector<std::unique_ptr<Kept>> m_kept; // their addresses stay put while Statements hold them
};

} // namespace quelvarn::storage
