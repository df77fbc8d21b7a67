// The conversation search: the excerpt window around a match, and the query's checks and hits.

#include <storage/conversation_search.h>

#include <storage/conversations.h>
#include <storage/messages.h>
#include <test_support/fixture_text.h>

#include "test_database.h"

using namespace quelvarn;
using namespace quelvarn::storage;

using quelvarn::test::repeat;

TEST(SearchExcerpt, WindowAroundTheMatch) {
    std::string const thousand = repeat("0123456789", 100);
    std::string const ellipsis = "\u2026";
    struct Case {
        std::string_view name;
        std::string hit;
        std::string query;
        std::string want;
    };
    // The window is 160 characters. In the middle case, the 4-character match sits at offset 500
    // of 1000, so (160 - 4) / 2 = 78 characters are kept on each side and both ends get an
    // ellipsis. A match at the start keeps the first 160 characters and marks only the end.
    Case const cases[] = {
        {"match near the start", thousand, "0123", thousand.substr(0, 160) + ellipsis},
        {"match in the middle", repeat("a", 500) + "wxyz" + repeat("b", 496), "WXYZ",
         ellipsis + repeat("a", 78) + "wxyz" + repeat("b", 78) + ellipsis},
        {"short text", "Hello World", "world", "Hello World"},
        {"no match after lower-casing", repeat("c", 200), "zz", repeat("c", 160)},
        // U+0130 lower-cases to two scalars (and more bytes): positions shift, nothing fails.
        {"lower case grows", repeat("\xC4\xB0", 10) + "key", "KEY", repeat("\xC4\xB0", 10) + "key"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Matching ignores case, as the upper-case queries show. Without a match, the start of the
        // text is kept with no ellipsis at either end.
        EXPECT_EQ(search_excerpt(c.hit, c.query), c.want);
    }
}

using ConversationSearch = storage_test::DatabaseTest;

TEST_F(ConversationSearch, ChecksTheQueryAndCutsExcerptsFromMessages) {
    // A query of only whitespace counts as empty, so it is trimmed before it is checked.
    EXPECT_EQ(search_conversations(db(), " \n ", std::nullopt).error(),
              core::CoreError::invalid_input("the search is empty"));
    EXPECT_EQ(search_conversations(db(), repeat("q", 201), std::nullopt).error(),
              core::CoreError::invalid_input("a search may be at most 200 characters"));
    // Two hundred two-byte characters are accepted, so the limit counts characters, not bytes.
    EXPECT_TRUE(is_ok(search_conversations(db(), repeat("\xC3\xA9", 200), std::nullopt)));

    auto titled = *insert_conversation(db(), "Budget 100% done");
    auto other = *insert_conversation(db(), "Other");
    ASSERT_TRUE(is_ok(append_message(db(), other.id, core::Role::User, repeat("x", 300) + " 1000 users")));
    // The surrounding spaces are trimmed, so "100" matches the title and also the "1000" in the
    // message.
    auto hits = search_conversations(db(), " 100 ", std::nullopt);
    ASSERT_TRUE(is_ok(hits));
    ASSERT_EQ(hits->size(), 2u);
    for (auto const& hit : *hits) {
        if (hit.conversation.id == titled.id) {
            EXPECT_TRUE(hit.matched_title);
            EXPECT_EQ(hit.excerpt, "Budget 100% done");
        } else {
            EXPECT_FALSE(hit.matched_title);
            // The match starts at offset 301. The 78 characters before it are the last 77 x's and
            // the space. The text ends inside the window, so only the start gets an ellipsis.
            EXPECT_EQ(hit.excerpt, "\u2026" + repeat("x", 77) + " 1000 users");
        }
    }
    // A limit of 0 is raised to a single result.
    EXPECT_EQ(search_conversations(db(), "100", 0)->size(), 1u);
}
