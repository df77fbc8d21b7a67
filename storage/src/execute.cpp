/*
 * Runs raw SQL for the storage_raw_sql helpers on a connection whose lock the caller already
 * holds; nothing here locks or opens a transaction.
 */
#include <storage/statement.h>

#include "statement.h"

namespace quelvarn::storage {

Result<std::int64_t> execute_statement(LockedDatabase& database, std::string_view sql,
                                       std::span<SqlParam const> params) {
    auto statement = TRY(Statement::prepare(database->handle(), sql, params));
    return statement.run();
}

Result<std::optional<std::vector<SqlValue>>> query_first_row(LockedDatabase& database, std::string_view sql,
                                                             std::initializer_list<SqlParam> params) {
    auto statement = TRY(Statement::prepare(database->handle(), sql, params));
    if (!TRY(statement.step()))
        return std::optional<std::vector<SqlValue>>();
    std::vector<SqlValue> row;
    // Every column of the first row is copied out as a SqlValue while the statement is still
    // alive; later rows are never stepped.
    for (int column = 0; column < statement.column_count(); ++column)
        row.push_back(statement.value(column));
    return row;
}

} // namespace quelvarn::storage
