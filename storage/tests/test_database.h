#pragma once
// A fresh, migrated database in a temporary folder, and raw reads for checking what is stored.

#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <storage/database.h>
#include <storage/statement.h>
#include <test_support/temp_dir.h>

namespace quelvarn::storage_test {

using namespace quelvarn::storage;

class DatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = open_database(path());
        ASSERT_TRUE(opened.has_value()) << opened.error().display();
        m_database = std::make_shared<Database>(std::move(*opened));
    }

    std::filesystem::path path() const { return m_folder / "quelvarn.db"; }
    Database& db() { return *m_database; }

    // Runs one statement under the lock, for setting rows up.
    void execute(std::string_view sql, std::initializer_list<SqlParam> params = {}) {
        auto locked = lock_database(db());
        ASSERT_TRUE(locked.has_value());
        auto changed = execute_statement(*locked, sql, params);
        ASSERT_TRUE(changed.has_value()) << changed.error().display();
    }

    // The first column of the first row, as text ("" when NULL or no row).
    std::string scalar_text(std::string_view sql, std::initializer_list<SqlParam> params = {}) {
        auto locked = lock_database(db());
        EXPECT_TRUE(locked.has_value());
        auto row = query_first_row(*locked, sql, params);
        EXPECT_TRUE(row.has_value()) << row.error().display();
        if (!row || !*row)
            return "";
        auto const& value = (**row)[0];
        if (auto const* text = std::get_if<std::string>(&value))
            return *text;
        if (auto const* number = std::get_if<std::int64_t>(&value))
            return std::to_string(*number);
        return "";
    }
    std::int64_t scalar_int(std::string_view sql, std::initializer_list<SqlParam> params = {}) {
        return std::stoll(scalar_text(sql, params));
    }

    quelvarn::test::TempDir m_folder;
    SharedDatabase m_database;
};

} // namespace quelvarn::storage_test
