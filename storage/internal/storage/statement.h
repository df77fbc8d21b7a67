#pragma once
// Running one fixed SQL text with positional parameters on the locked connection. Private to storage:
// its own sources and the tests that set rows up or read them back (target storage_raw_sql) see it, no
// other module's code does. Values are always bound, never pasted into the text.

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <storage/database.h>

namespace quelvarn::storage {

// One bound parameter: NULL, an integer, a real or a text. Texts are viewed, not copied: the value
// must outlive the call it is passed to. Unsigned values above INT64_MAX do not fit.
class SqlParam {
public:
    using Value = std::variant<std::monostate, std::int64_t, double, std::string_view>;

    SqlParam(std::nullptr_t) {}
    template <std::integral T>
    SqlParam(T value)
        : m_value(static_cast<std::int64_t>(value)) {}
    SqlParam(double value)
        : m_value(value) {}
    SqlParam(std::string_view value)
        : m_value(value) {}
    SqlParam(std::string const& value)
        : m_value(std::string_view(value)) {}
    SqlParam(char const* value)
        : m_value(std::string_view(value)) {}
    // An absent text binds NULL.
    SqlParam(std::optional<std::string> const& value) {
        if (value)
            m_value = std::string_view(*value);
    }

    Value const& value() const { return m_value; }

private:
    Value m_value;
};

// A column value as read: NULL, integer, real, or text (blobs come back as their bytes).
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string>;

// Prepares `sql` (one statement), binds ?1, ?2, … from `params`, runs it to the end and returns the
// number of rows it changed. Every failure is Storage with SQLite's text.
[[nodiscard]] Result<std::int64_t> execute_statement(LockedDatabase& database, std::string_view sql,
                                                     std::span<SqlParam const> params);
[[nodiscard]] inline Result<std::int64_t> execute_statement(LockedDatabase& database, std::string_view sql,
                                                            std::initializer_list<SqlParam> params = {}) {
    return execute_statement(database, sql, std::span<SqlParam const>(params.begin(), params.size()));
}

// Runs a query and returns its first row's columns, or nothing when it yields no row.
[[nodiscard]] Result<std::optional<std::vector<SqlValue>>>
query_first_row(LockedDatabase& database, std::string_view sql, std::initializer_list<SqlParam> params = {});

} // namespace quelvarn::storage
