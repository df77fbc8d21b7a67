/*
 * Checks the grant registry, the stop flag, folder validation and the database-backed operations
 * that add, toggle, remove and reload granted folders. Each operation writes the database, refills
 * the registry and returns the full grant list, so the tests read results from both the list and
 * `grant_roots_snapshot`. The registry's generation counter shows each refill. The search-stopping
 * flag is raised only by the operations that take a grant out of use. A restart test reopens the
 * same database file to show that the stored state alone rebuilds the registry.
 */
#include <agent/grants.h>

#include <gtest/gtest.h>

#include <core/log.h>
#include <storage/database.h>

#include "granted_folder.h"

using namespace quelvarn;
using namespace quelvarn::agent;
namespace fs = std::filesystem;

namespace {

// Shares one stop flag with the enable and remove operations, so tests can see whether those calls
// asked a running search to stop.
class Grants : public agent_test::GrantedFolderWithDatabase {
protected:
    StopFlag m_stop;
};

} // namespace

// A fresh registry starts at generation 1, and each `replace_grants` adds one even when the list
// is identical: the second call with the same grants gives 3. The snapshots keep only grants whose
// fourth field (enabled) is true, so "b" is dropped and the order of the rest is kept.
TEST(GrantRegistry, GenerationRisesWithEveryReplacement) {
    auto registry = new_grant_registry();
    EXPECT_EQ(registry->generation(), 1u);
    EXPECT_TRUE(registry->snapshot().empty());
    std::vector<AgentGrant> grants = {
        {"a", "/x/a", "a", true, 1, true}, {"b", "/x/b", "b", false, 2, true}, {"c", "/x/c", "c", true, 3, true}};
    replace_grants(*registry, grants);
    EXPECT_EQ(registry->generation(), 2u);
    EXPECT_EQ(grant_snapshot_with_ids(*registry), (std::vector<GrantRoot>{{"a", "/x/a"}, {"c", "/x/c"}}));
    EXPECT_EQ(grant_roots_snapshot(*registry), (std::vector<fs::path>{"/x/a", "/x/c"}));
    replace_grants(*registry, grants);
    EXPECT_EQ(registry->generation(), 3u);
}

TEST(StopFlag, RaisesAndLowers) {
    StopFlag flag;
    EXPECT_FALSE(flag.is_raised());
    flag.raise();
    EXPECT_TRUE(flag.is_raised());
    flag.lower();
    EXPECT_FALSE(flag.is_raised());
}

TEST_F(Grants, ValidatingAFolder) {
    auto folder = make_folder("docs");
    // The "docs/../docs" spelling shows validation canonicalises the path: the stored path matches
    // the canonical folder, and the label is its last component. The id is 36 characters long.
    auto grant = validate_grant_folder(m_temp / "docs/../docs", 42);
    ASSERT_TRUE(is_ok(grant));
    EXPECT_EQ(grant->path, folder.string());
    EXPECT_EQ(grant->label, "docs");
    EXPECT_EQ(grant->created_at, 42);
    EXPECT_TRUE(grant->enabled);
    EXPECT_TRUE(grant->available);
    EXPECT_EQ(grant->id.size(), 36u);

    struct Case {
        fs::path path;
        core::CoreError want;
    };
    quelvarn::test::write_text_file(m_temp / "file.txt", "x");
    // Errors are compared whole, so the system text and "(os error 2)" in the missing-folder
    // message are part of what is checked. "/" gets its own refusal rather than being treated as
    // an ordinary folder.
    Case const cases[] = {
        {m_temp / "missing", core::CoreError::not_found("cannot open " + (m_temp / "missing").string() +
                                                        ": No such file or directory (os error 2)")},
        {m_temp / "file.txt", core::CoreError::invalid_input((m_temp / "file.txt").string() + " is not a folder")},
        {"/", core::CoreError::invalid_input("Quelvarn will not take the whole filesystem as one folder. Choose the "
                                             "project or documents folder you actually want it to see.")},
    };
    for (auto const& c : cases) {
        auto refused = validate_grant_folder(c.path, 1);
        ASSERT_FALSE(refused.has_value()) << c.path;
        EXPECT_EQ(refused.error(), c.want);
    }
}

TEST_F(Grants, AddingRemovingAndTogglingFolders) {
    auto docs = make_folder("docs");
    auto more = make_folder("more");
    core::LogCapture capture;

    // Adding returns the whole list, here just one grant, and logs the grant.
    auto first = add_agent_folder(db(), registry(), docs);
    ASSERT_TRUE(is_ok(first));
    ASSERT_EQ(first->size(), 1u);
    EXPECT_TRUE(capture.contains("the user granted read-only access to a folder"));
    auto id = first->front().id;

    // Granting the same folder again keeps its id.
    auto again = add_agent_folder(db(), registry(), m_temp / "docs/.");
    ASSERT_TRUE(is_ok(again));
    ASSERT_EQ(again->size(), 1u);
    EXPECT_EQ(again->front().id, id);
    ASSERT_TRUE(is_ok(add_agent_folder(db(), registry(), more)));
    EXPECT_EQ(grant_roots_snapshot(registry()), (std::vector<fs::path>{docs, more}));

    // Disabling keeps the grant listed but out of the registry, and stops a running search.
    auto generation = registry().generation();
    // Disabling returns the list with the grant still present, raises the stop flag and refills
    // the registry, which shows as a higher generation.
    auto disabled = set_agent_folder_enabled(db(), registry(), m_stop, id, false);
    ASSERT_TRUE(is_ok(disabled));
    EXPECT_FALSE(disabled->front().enabled);
    EXPECT_TRUE(m_stop.is_raised());
    EXPECT_GT(registry().generation(), generation);
    EXPECT_EQ(grant_roots_snapshot(registry()), (std::vector<fs::path>{more}));

    m_stop.lower();
    // The flag was lowered first so this step can show that a toggle of an unknown id fails with
    // not_found and leaves the flag down.
    auto unknown = set_agent_folder_enabled(db(), registry(), m_stop, "x", true);
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error(), core::CoreError::not_found("no such granted folder: x"));
    EXPECT_FALSE(m_stop.is_raised());

    // A granted folder that was deleted stays listed, unavailable, and is not searched.
    fs::remove(more);
    // Reloading rechecks each stored folder on disk: "more" is now missing and listed as
    // unavailable. "docs" is disabled, so no root is left to search.
    auto listed = reload_grants(registry(), db());
    ASSERT_TRUE(is_ok(listed));
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_FALSE((*listed)[1].available);
    EXPECT_TRUE(grant_roots_snapshot(registry()).empty());

    // Removing "docs" leaves one grant and raises the flag. Removing an unknown id is not an error
    // and returns the list unchanged.
    auto removed = remove_agent_folder(db(), registry(), m_stop, id);
    ASSERT_TRUE(is_ok(removed));
    EXPECT_EQ(removed->size(), 1u);
    EXPECT_TRUE(m_stop.is_raised());
    EXPECT_TRUE(capture.contains("a folder grant was removed"));
    auto unchanged = remove_agent_folder(db(), registry(), m_stop, "nope");
    ASSERT_TRUE(is_ok(unchanged));
    EXPECT_EQ(unchanged->size(), 1u);
    // An id of any length is cut in the log as other ids are.
    ASSERT_TRUE(is_ok(remove_agent_folder(db(), registry(), m_stop, std::string(100'000, 'g'))));
    auto const lines = capture.records();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().message, "a folder grant was removed");
    EXPECT_EQ(*lines.back().field("grant_id"), std::string(200, 'g') + "…");
}

TEST_F(Grants, ARestartRestoresTheEnabledPresentGrants) {
    auto docs = make_folder("docs");
    auto off = make_folder("off");
    ASSERT_TRUE(is_ok(add_agent_folder(db(), registry(), docs)));
    auto with_off = add_agent_folder(db(), registry(), off);
    ASSERT_TRUE(is_ok(with_off));
    ASSERT_TRUE(is_ok(set_agent_folder_enabled(db(), registry(), m_stop, with_off->back().id, false)));
    // Dropping the fixture's handle means the next open reads only what was stored in the file.
    m_database.reset();

    auto reopened = storage::open_shared_database(m_temp / "data/quelvarn.db");
    ASSERT_TRUE(is_ok(reopened));
    auto fresh = new_grant_registry();
    ASSERT_TRUE(is_ok(reload_grants(*fresh, **reopened)));
    EXPECT_EQ(grant_roots_snapshot(*fresh), (std::vector<fs::path>{docs}));
    // Generation 2 means the reload refilled the fresh registry exactly once, and only with the
    // enabled folder that still exists.
    EXPECT_EQ(fresh->generation(), 2u);
}

// Keys come out in declaration order, with the creation time written as "createdAt". An empty list
// dumps as "[]".
TEST(GrantJson, KeysInOrder) {
    std::vector<AgentGrant> grants = {{"id-1", "/home/u/proj", "proj", false, 1700000000, true}};
    EXPECT_EQ(core::dump_compact(grant_list_json(grants)),
              R"([{"id":"id-1","path":"/home/u/proj","label":"proj","enabled":false,"createdAt":1700000000,)"
              R"("available":true}])");
    EXPECT_EQ(core::dump_compact(grant_list_json({})), "[]");
}
