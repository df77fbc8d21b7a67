#pragma once
// Settings stored in a data folder before the window starts, so that it opens past the first run (or, asked
// for, at its start).

#include <filesystem>

#include <gtest/gtest.h>

#include <storage/database.h>
#include <storage/settings.h>
#include <test_support/temp_dir.h>

namespace quelvarn::test {

enum class FirstRun { Done, Pending };

inline void store_settings_before_start(std::filesystem::path const& data_dir, storage::AppSettings settings = {},
                                        FirstRun first_run = FirstRun::Done) {
    settings.onboarding_completed = first_run == FirstRun::Done;
    auto database = storage::open_shared_database(data_dir / "quelvarn.db");
    ASSERT_TRUE(is_ok(database));
    ASSERT_TRUE(storage::store_settings(**database, settings).has_value());
}

} // namespace quelvarn::test
