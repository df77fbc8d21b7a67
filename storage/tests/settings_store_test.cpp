// The settings store: a change keeps the other fields and answers the record as stored, a record
// that cannot be read is never overwritten, a failing edit stores nothing, and changes from many
// threads each land.

#include <storage/settings_store.h>

#include <thread>
#include <vector>

#include "test_database.h"

namespace quelvarn::storage_test {
namespace {

struct SettingsStoreTest : DatabaseTest {
    SettingsStore& store() {
        if (!m_store)
            m_store = std::make_unique<SettingsStore>(m_database);
        return *m_store;
    }
    std::unique_ptr<SettingsStore> m_store;
};

TEST_F(SettingsStoreTest, AChangeKeepsTheOtherFieldsAndAnswersTheRecordAsStored) {
    ASSERT_TRUE(is_ok(store().change([](AppSettings& s) { s.theme = Theme::Light; })));
    AppSettings applied;
    auto changed = store().change([](AppSettings& s) { s.max_concurrent_downloads = 9; },
                                  [&](AppSettings const& stored) { applied = stored; });
    ASSERT_TRUE(is_ok(changed));
    EXPECT_EQ(changed->theme, Theme::Light);
    EXPECT_EQ(changed->max_concurrent_downloads, 4); // held to its range on the way in
    EXPECT_EQ(applied.max_concurrent_downloads, 4);
    auto loaded = store().load();
    ASSERT_TRUE(is_ok(loaded));
    EXPECT_EQ(loaded->theme, Theme::Light);
}

TEST_F(SettingsStoreTest, AnUnreadableRecordIsNotOverwrittenAndAFailingEditStoresNothing) {
    auto refused = store().change_checked([](AppSettings& s) -> Status {
        s.chat_thinking = true;
        return core::fail(core::CoreError::runtime("the model is busy"));
    });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text, "the model is busy");
    EXPECT_FALSE(store().load()->chat_thinking);
    EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM settings"), 0);

    execute("INSERT INTO settings (key, value) VALUES ('app_settings', x'7b7d')");
    bool called = false;
    bool applied = false;
    auto changed = store().change([&](AppSettings&) { called = true; }, [&](AppSettings const&) { applied = true; });
    ASSERT_FALSE(changed.has_value());
    EXPECT_EQ(changed.error().kind, core::ErrorKind::Storage);
    EXPECT_FALSE(called);
    EXPECT_FALSE(applied);
    EXPECT_EQ(scalar_int("SELECT typeof(value) = 'blob' FROM settings"), 1);
}

TEST_F(SettingsStoreTest, ChangesFromManyThreadsEachLand) {
    // Each thread sets one of its own fields; a lost update would drop one of them.
    auto& settings = store();
    std::vector<std::function<void(AppSettings&)>> const edits = {
        [](AppSettings& s) { s.theme = Theme::Dark; },
        [](AppSettings& s) { s.chat_thinking = true; },
        [](AppSettings& s) { s.onboarding_completed = true; },
        [](AppSettings& s) { s.language = Language::De; },
    };
    std::vector<std::thread> threads;
    for (auto const& edit : edits)
        threads.emplace_back([&settings, &edit] {
            for (int round = 0; round < 20; ++round)
                EXPECT_TRUE(is_ok(settings.change(edit)));
        });
    for (auto& thread : threads)
        thread.join();
    auto loaded = settings.load();
    ASSERT_TRUE(is_ok(loaded));
    EXPECT_EQ(loaded->theme, Theme::Dark);
    EXPECT_TRUE(loaded->chat_thinking);
    EXPECT_TRUE(loaded->onboarding_completed);
    EXPECT_EQ(loaded->language, Language::De);
}

} // namespace
} // namespace quelvarn::storage_test
