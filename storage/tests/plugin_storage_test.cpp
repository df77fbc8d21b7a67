// Plug-in storage: pairs kept per plug-in, and the transaction that makes a quota test and the write
// after it one step, across threads and across connections of one file.

#include <storage/plugin_storage.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "test_database.h"

using namespace quelvarn;
using namespace quelvarn::storage;

using PluginStorageTest = storage_test::DatabaseTest;

TEST_F(PluginStorageTest, PairsArePerPluginAndReplaced) {
    PluginStorage store(m_database);
    EXPECT_EQ(store.bytes_used("a").value(), 0u);
    EXPECT_EQ(store.get("a", "k").value(), std::nullopt);
    ASSERT_TRUE(is_ok(store.set("a", "k", "v1")));
    ASSERT_TRUE(is_ok(store.set("a", "k", "v22")));
    ASSERT_TRUE(is_ok(store.set("a", "\xC3\xA9", "x")));
    ASSERT_TRUE(is_ok(store.set("b", "k", "other")));
    EXPECT_EQ(store.get("a", "k").value(), "v22");
    EXPECT_EQ(store.bytes_used("a").value(), 1u + 3u + 2u + 1u); // bytes, not characters
    EXPECT_GE(scalar_int("SELECT updated_at FROM plugin_storage WHERE plugin_id = 'a' AND key = 'k'"), 1);
    ASSERT_TRUE(is_ok(store.remove_all("a")));
    EXPECT_EQ(store.bytes_used("a").value(), 0u);
    EXPECT_EQ(store.get("b", "k").value(), "other");
}

TEST_F(PluginStorageTest, TransactionKeepsAllOrNothing) {
    PluginStorage store(m_database);
    // The steps' own calls reuse the transaction's hold of the lock (a second lock would never come).
    ASSERT_TRUE(is_ok(store.transaction([&]() -> Status {
        TRY_VOID(store.set("p", "kept", "1"));
        return store.transaction([&] { return store.set("p", "nested", "2"); });
    })));
    auto const refused = core::CoreError::storage("over the quota");
    EXPECT_EQ(store
                  .transaction([&]() -> Status {
                      TRY_VOID(store.set("p", "dropped", "3"));
                      return core::fail(refused);
                  })
                  .error(),
              refused);
    // Outside a transaction every call takes the lock again.
    EXPECT_EQ(store.get("p", "kept").value(), "1");
    EXPECT_EQ(store.get("p", "nested").value(), "2");
    EXPECT_EQ(store.get("p", "dropped").value(), std::nullopt);
    // A step that throws passes its exception on; the database lock it held is then poisoned, as for
    // any holder that ends by an exception.
    EXPECT_THROW((void)store.transaction([&]() -> Status {
        TRY_VOID(store.set("p", "thrown", "4"));
        throw std::runtime_error("a step threw");
    }),
                 std::runtime_error);
    auto fresh = open_shared_database(path());
    ASSERT_TRUE(is_ok(fresh));
    EXPECT_EQ(PluginStorage(*fresh).get("p", "thrown").value(), std::nullopt);
}

// Two connections of one file (the window and a command line) race to a quota.
TEST_F(PluginStorageTest, RacingWritersNeverPassAQuotaTestedInTheTransaction) {
    auto second_connection = open_shared_database(path());
    ASSERT_TRUE(is_ok(second_connection));
    PluginStorage first(m_database);
    PluginStorage second(*second_connection);
    constexpr std::uint64_t kQuota = 2000;
    std::atomic<int> refused{0};
    auto writer = [&](PluginStorage& store, char name) {
        for (int index = 0; index < 20; ++index) {
            auto const key = fmt::format("{}{:02}", name, index);
            auto const value = std::string(97, 'v');
            auto written = store.transaction([&]() -> Status {
                if (TRY(store.bytes_used("p")) + key.size() + value.size() > kQuota)
                    return core::fail(core::CoreError::plugin("over the quota"));
                return store.set("p", key, value);
            });
            if (!written)
                ++refused;
        }
    };
    std::thread one(writer, std::ref(first), 'a');
    std::thread two(writer, std::ref(second), 'b');
    one.join();
    two.join();
    EXPECT_EQ(first.bytes_used("p").value(), kQuota);
    EXPECT_EQ(refused.load(), 20);
}
