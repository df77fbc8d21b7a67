#pragma once
// The module's one wrapper of a prepared SQLite statement, and the conversion of SQLite failures.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include <storage/statement.h>

#include "statement_cache.h"

namespace quelvarn::storage {

// Storage with SQLite's own description of the connection's last failure; a failure caused by a full
// disk also carries the system's text ("No space left on device (os error 28)").
core::CoreError storage_error_from_sqlite(sqlite3* handle);
// `message` with the system's text appended when the connection's last failure met a full disk.
std::string with_full_disk_cause(sqlite3* handle, std::string message);

// Finalizes a statement, or hands a kept one back to its cache ready to run again.
struct StmtRelease {
    StatementCache::Kept* kept = nullptr;
    void operator()(sqlite3_stmt* statement) const;
};
using SqliteStmt = std::unique_ptr<sqlite3_stmt, StmtRelease>;

class Statement {
public:
    // One statement with its parameters bound; text after the first statement is refused.
    [[nodiscard]] static Result<Statement> prepare(sqlite3* handle, std::string_view sql,
                                                   std::span<SqlParam const> params = {});
    [[nodiscard]] static Result<Statement> prepare(sqlite3* handle, std::string_view sql,
                                                   std::initializer_list<SqlParam> params) {
        return prepare(handle, sql, std::span<SqlParam const>(params.begin(), params.size()));
    }
    // The same for SQL that every chat turn runs: prepared once and kept by the connection, which
    // the caller holds locked while the statement lives. `sql` must live as long as the program (a
    // literal). The same text used again while its kept statement is in use is prepared afresh.
    [[nodiscard]] static Result<Statement> prepare_kept(Connection& connection, std::string_view sql,
                                                        std::span<SqlParam const> params);
    [[nodiscard]] static Result<Statement> prepare_kept(Connection& connection, std::string_view sql,
                                                        std::initializer_list<SqlParam> params) {
        return prepare_kept(connection, sql, std::span<SqlParam const>(params.begin(), params.size()));
    }

    // Makes the statement ready to run again from the start with other parameters.
    [[nodiscard]] Status rebind(std::span<SqlParam const> params);

    // True while a row is ready, false once the statement is done.
    [[nodiscard]] Result<bool> step();
    // Steps to the end; the rows changed by the statement.
    [[nodiscard]] Result<std::int64_t> run();

    // Typed column reads; a column of another type is Storage "invalid column type …".
    [[nodiscard]] Result<std::string> text(int column) const;
    [[nodiscard]] Result<std::optional<std::string>> optional_text(int column) const;
    [[nodiscard]] Result<std::int64_t> integer(int column) const;
    SqlValue value(int column) const;
    int column_count() const;

private:
    Statement(sqlite3* handle, SqliteStmt statement)
        : m_handle(handle)
        , m_statement(std::move(statement)) {}
    core::CoreError wrong_type(int column, std::string_view wanted) const;

    sqlite3* m_handle;
    SqliteStmt m_statement;
};

// Runs a batch of statements without parameters (pragmas, migrations, transaction control).
[[nodiscard]] Status execute_batch(sqlite3* handle, char const* sql);

// A "BEGIN IMMEDIATE" transaction that is rolled back unless committed. Every transaction of this
// module writes: taking the write lock at the start lets the busy timeout wait for another process's
// writer, where a deferred transaction that read first would fail at once with "database is locked".
class Transaction {
public:
    [[nodiscard]] static Result<Transaction> begin(sqlite3* handle);
    Transaction(Transaction&& other) noexcept
        : m_handle(std::exchange(other.m_handle, nullptr)) {}
    Transaction(Transaction const&) = delete;
    Transaction& operator=(Transaction const&) = delete;
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();

    [[nodiscard]] Status commit();

private:
    explicit Transaction(sqlite3* handle)
        : m_handle(handle) {}
    sqlite3* m_handle;
};

} // namespace quelvarn::storage
