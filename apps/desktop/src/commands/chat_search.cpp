/*
 * Serves the search_conversations command. It reads a required query and an optional limit, and
 * runs the search against the database when the blocking body is called. It answers with a JSON
 * array holding one entry per hit, in the order the search returned them.
 */
#include <desktop/commands/chat_search.h>

#include <storage/conversation_search.h>

#include <desktop/state/app_state.h>

namespace quelvarn::desktop::commands {

ArgResult<BlockingBody> search_conversations_command(ArgReader const& args) {
    auto query = TRY(args.text("query"));
    auto limit = TRY(args.optional_u32("limit"));
    return BlockingBody([query = std::move(query), limit](state::AppState& state, state::DesktopApp&) {
        return answer_from(storage::search_conversations(*state.database, query, limit), [](auto const& hits) {
            auto array = core::OrderedJson::array();
            for (auto const& hit : hits)
                array.push_back(storage::conversation_hit_to_json(hit));
            return array;
        });
    });
}

} // namespace quelvarn::desktop::commands
