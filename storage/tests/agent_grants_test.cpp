/*
 * Tests the agent-grant store on a per-test database. Upserting by folder keeps one row per
 * folder. Switching and deleting succeed on unknown ids and report whether a row matched. Listing
 * works out availability from the disk: a directory reached through a symbolic link counts as
 * available, while a plain file does not.
 */
#include <storage/agent_grants.h>

#include "test_database.h"

using namespace quelvarn;
using namespace quelvarn::storage;

using AgentGrants = storage_test::DatabaseTest;

TEST_F(AgentGrants, UpsertKeepsOneRowPerFolder) {
    auto folder = m_folder / "docs";
    std::filesystem::create_directories(folder);
    // The last field is passed as false here, yet the listing below reports true for this folder
    // because it exists on disk.
    ASSERT_TRUE(is_ok(upsert_agent_grant(db(), {"g1", folder.string(), "Docs", true, 100, false})));
    ASSERT_TRUE(is_ok(upsert_agent_grant(db(), {"g2", (m_folder / "gone").string(), "Gone", true, 200, false})));
    ASSERT_TRUE(is_ok(set_agent_grant_enabled(db(), "g1", false)));

    // Granting the same folder again switches it on, takes the new label, keeps id and creation time.
    ASSERT_TRUE(is_ok(upsert_agent_grant(db(), {"g3", folder.string(), "Documents", false, 300, false})));
    auto grants = list_agent_grants(db());
    ASSERT_TRUE(is_ok(grants));
    ASSERT_EQ(grants->size(), 2u);
    EXPECT_EQ((*grants)[0], (AgentGrant{"g1", folder.string(), "Documents", true, 100, true}));
    // Nothing was created at the gone path, so this grant lists as not available.
    EXPECT_EQ((*grants)[1], (AgentGrant{"g2", (m_folder / "gone").string(), "Gone", true, 200, false}));
}

TEST_F(AgentGrants, SwitchingAndDeleting) {
    ASSERT_TRUE(is_ok(upsert_agent_grant(db(), {"g1", "/nowhere", "N", true, 1, false})));
    EXPECT_EQ(set_agent_grant_enabled(db(), "g1", false).value(), true);
    EXPECT_FALSE(list_agent_grants(db())->at(0).enabled);
    // An unknown id is not an error: the call succeeds and its value, false, says that no row
    // matched.
    EXPECT_EQ(set_agent_grant_enabled(db(), "unknown", true).value(), false);

    EXPECT_EQ(delete_agent_grant(db(), "unknown").value(), false);
    EXPECT_EQ(delete_agent_grant(db(), "g1").value(), true);
    // A second delete of the same id finds no row and reports false instead of failing.
    EXPECT_EQ(delete_agent_grant(db(), "g1").value(), false);
    EXPECT_TRUE(list_agent_grants(db())->empty());
}

TEST_F(AgentGrants, AFolderReachedThroughALinkIsAvailable) {
    std::filesystem::create_directories(m_folder / "real");
    std::filesystem::create_directory_symlink(m_folder / "real", m_folder / "link");
    quelvarn::test::write_text_file(m_folder / "file.txt", "x");
    ASSERT_TRUE(is_ok(upsert_agent_grant(db(), {"a", (m_folder / "link").string(), "Link", true, 1, false})));
    ASSERT_TRUE(is_ok(upsert_agent_grant(db(), {"b", (m_folder / "file.txt").string(), "File", true, 2, false})));
    auto grants = *list_agent_grants(db());
    // The link resolves to a directory, so it is available; the regular file is not, though it
    // exists.
    EXPECT_TRUE(grants[0].available);
    EXPECT_FALSE(grants[1].available);
}
