/*
 * Wraps SQLite prepared statements. prepare compiles exactly one statement and binds its
 * parameters. prepare_kept reuses a statement cached on the connection, and the StmtRelease
 * deleter either finalizes a statement or resets it and hands it back to the cache. Failures
 * become storage errors that carry SQLite's message, with the system's text added for a full disk.
 * Transaction wraps BEGIN IMMEDIATE and rolls back on destruction unless it was committed.
 */
#include "statement.h"

#include <cerrno>

#include <fmt/format.h>

namespace quelvarn::storage {

namespace {

// Parameter positions start at 1.
Status bind(sqlite3* handle, sqlite3_stmt* statement, int index, SqlParam const& param) {
    struct Binder {
        sqlite3_stmt* statement;
        int index;
        int operator()(std::monostate) const { return sqlite3_bind_null(statement, index); }
        int operator()(std::int64_t value) const { return sqlite3_bind_int64(statement, index, value); }
        int operator()(double value) const { return sqlite3_bind_double(statement, index, value); }
        int operator()(std::string_view value) const {
            // SQLITE_TRANSIENT makes SQLite copy the bytes, so the viewed text only has to live
            // through this call.
            return sqlite3_bind_text64(statement, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        }
    };
    if (std::visit(Binder{statement, index}, param.value()) != SQLITE_OK)
        return core::fail(storage_error_from_sqlite(handle));
    return {};
}

// Only blanks and semicolons may follow the one statement.
bool holds_more(std::string_view tail) {
    // A tail of ";\n" passes, while a tail of " SELECT 2" is refused.
    return tail.find_first_not_of("; \t\r\n") != std::string_view::npos;
}

std::string_view type_name(int type) {
    switch (type) {
    case SQLITE_INTEGER:
        return "Integer";
    case SQLITE_FLOAT:
        return "Real";
    case SQLITE_TEXT:
        return "Text";
    case SQLITE_BLOB:
        return "Blob";
    default:
        // Also covers SQLITE_NULL.
        return "Null";
    }
}

} // namespace

core::CoreError storage_error_from_sqlite(sqlite3* handle) {
    // A null handle is reported as out of memory.
    if (!handle)
        return core::CoreError::storage("out of memory");
    return core::CoreError::storage(with_full_disk_cause(handle, sqlite3_errmsg(handle)));
}

std::string with_full_disk_cause(sqlite3* handle, std::string message) {
    // SQLite words a write that met a full disk as "disk I/O error" (or "unable to open database
    // file"); the system's own text beside it tells the user what to free.
    int const primary = sqlite3_extended_errcode(handle) & 0xff;
    // The mask keeps the primary code: SQLITE_IOERR_WRITE (778) becomes SQLITE_IOERR (10).
    int const cause = sqlite3_system_errno(handle);
    bool const disk_failure = primary == SQLITE_FULL || primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN;
    // The system's text is added only for ENOSPC or EDQUOT; any other cause leaves the message
    // unchanged.
    if (disk_failure && (cause == ENOSPC || cause == EDQUOT))
        message += ": " + core::os_error_text(cause);
    return message;
}

void StmtRelease::operator()(sqlite3_stmt* statement) const {
    if (!kept) {
        sqlite3_finalize(statement);
        return;
    }
    // Reset, so that a kept query holds no read transaction open while it waits.
    sqlite3_reset(statement);
    // Cleared, so a statement waiting in the cache holds no parameter values between uses.
    sqlite3_clear_bindings(statement);
    // Frees the entry for the next prepare_kept of the same text.
    kept->in_use = false;
}

Result<Statement> Statement::prepare_kept(Connection& connection, std::string_view sql,
                                          std::span<SqlParam const> params) {
    auto& cache = connection.kept_statements();
    // The cache is looked up by the SQL text.
    auto* kept = cache.find(sql);
    if (kept && !kept->in_use) {
        kept->in_use = true;
        // The deleter points at the cache entry, so destroying this Statement returns the
        // statement to the cache instead of finalizing it. If rebind fails, it goes back to the
        // cache the same way.
        Statement reused(connection.handle(), SqliteStmt(kept->statement, StmtRelease{kept}));
        TRY_VOID(reused.rebind(params));
        return reused;
    }
    auto fresh = TRY(prepare(connection.handle(), sql, params));
    // A second use of a text while its kept statement is in use stays a statement of its own.
    if (!kept)
        fresh.m_statement.get_deleter().kept = cache.keep(sql, fresh.m_statement.get());
    return fresh;
}

Result<Statement> Statement::prepare(sqlite3* handle, std::string_view sql, std::span<SqlParam const> params) {
    sqlite3_stmt* raw = nullptr;
    char const* tail = nullptr;
    if (sqlite3_prepare_v2(handle, sql.data(), static_cast<int>(sql.size()), &raw, &tail) != SQLITE_OK)
        return core::fail(storage_error_from_sqlite(handle));
    SqliteStmt statement(raw);
    // SQLite yields no statement for text that holds only blanks or comments.
    if (!statement)
        return core::fail(core::CoreError::storage("the SQL text holds no statement"));
    // The tail is measured against the end of `sql`, not a terminating NUL, because a string_view
    // may not be NUL-terminated.
    if (tail && holds_more(std::string_view(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail))))
        return core::fail(core::CoreError::storage("the SQL text holds more than one statement"));
    Statement prepared(handle, std::move(statement));
    TRY_VOID(prepared.rebind(params));
    return prepared;
}

Status Statement::rebind(std::span<SqlParam const> params) {
    auto* raw = m_statement.get();
    // Reset before binding, since SQLite refuses to bind to a statement that is mid-run.
    sqlite3_reset(raw);
    // SQLite counts the highest parameter index, so "?1 AND ?1" takes one parameter and "?1 AND
    // ?2" takes two.
    if (static_cast<std::size_t>(sqlite3_bind_parameter_count(raw)) != params.size())
        return core::fail(core::CoreError::storage(fmt::format("the statement takes {} parameters, {} were given",
                                                               sqlite3_bind_parameter_count(raw), params.size())));
    for (std::size_t i = 0; i < params.size(); ++i)
        TRY_VOID(bind(m_handle, raw, static_cast<int>(i + 1), params[i]));
    return {};
}

Result<bool> Statement::step() {
    switch (sqlite3_step(m_statement.get())) {
    case SQLITE_ROW:
        return true;
    case SQLITE_DONE:
        return false;
    default:
        // Any other code, such as SQLITE_BUSY, becomes a storage error.
        return core::fail(storage_error_from_sqlite(m_handle));
    }
}

Result<std::int64_t> Statement::run() {
    // Rows are stepped past and dropped.
    while (TRY(step())) {
    }
    // This is SQLite's change count for the connection's most recent INSERT, UPDATE or DELETE.
    return sqlite3_changes64(m_handle);
}

core::CoreError Statement::wrong_type(int column, std::string_view wanted) const {
    char const* name = sqlite3_column_name(m_statement.get(), column);
    // For example: "invalid column type Null at index: 0, name: value (expected Text)".
    return core::CoreError::storage(fmt::format("invalid column type {} at index: {}, name: {} (expected {})",
                                                type_name(sqlite3_column_type(m_statement.get(), column)), column,
                                                name ? name : "?", wanted));
}

Result<std::string> Statement::text(int column) const {
    // Strict: a NULL or an integer fails here; optional_text is the reader that accepts NULL.
    if (sqlite3_column_type(m_statement.get(), column) != SQLITE_TEXT)
        return core::fail(wrong_type(column, "Text"));
    auto const* bytes = reinterpret_cast<char const*>(sqlite3_column_text(m_statement.get(), column));
    return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(m_statement.get(), column)));
}

Result<std::optional<std::string>> Statement::optional_text(int column) const {
    if (sqlite3_column_type(m_statement.get(), column) == SQLITE_NULL)
        return std::optional<std::string>();
    return TRY(text(column));
}

Result<std::int64_t> Statement::integer(int column) const {
    if (sqlite3_column_type(m_statement.get(), column) != SQLITE_INTEGER)
        return core::fail(wrong_type(column, "Integer"));
    return sqlite3_column_int64(m_statement.get(), column);
}

// Never fails; a NULL becomes std::monostate.
SqlValue Statement::value(int column) const {
    auto* statement = m_statement.get();
    switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
        return sqlite3_column_int64(statement, column);
    case SQLITE_FLOAT:
        return sqlite3_column_double(statement, column);
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
        // A text column's blob is its UTF-8 bytes, so one read serves both.
        auto const* bytes = static_cast<char const*>(sqlite3_column_blob(statement, column));
        auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
        // SQLite returns a null pointer for an empty blob, so "" stands in for it with a size of
        // 0.
        return std::string(bytes ? bytes : "", size);
    }
    default:
        return std::monostate{};
    }
}

int Statement::column_count() const {
    return sqlite3_column_count(m_statement.get());
}

Status execute_batch(sqlite3* handle, char const* sql) {
    // Runs every statement in the text, and stops at the first failure.
    if (sqlite3_exec(handle, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        return core::fail(storage_error_from_sqlite(handle));
    return {};
}

Result<Transaction> Transaction::begin(sqlite3* handle) {
    TRY_VOID(execute_batch(handle, "BEGIN IMMEDIATE"));
    return Transaction(handle);
}

Transaction::~Transaction() {
    // SQLite ends the transaction by itself after some failures (a full disk, an I/O error).
    if (m_handle && !sqlite3_get_autocommit(m_handle))
        sqlite3_exec(m_handle, "ROLLBACK", nullptr, nullptr, nullptr);
}

Status Transaction::commit() {
    TRY_VOID(execute_batch(m_handle, "COMMIT"));
    // Cleared only after success; if COMMIT fails, the destructor still rolls back any transaction
    // that remains open.
    m_handle = nullptr;
    return {};
}

} // namespace quelvarn::storage
