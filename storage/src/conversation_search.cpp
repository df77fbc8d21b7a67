/*
 * Turns a free-text search into conversation hits. The query is trimmed and checked, the limit
 * defaulted and clamped, and the rows come from search_conversation_rows. Each row's first
 * matching message becomes an excerpt placed around the match, or the title stands in when only
 * the title matched. Lengths and positions are counted in scalar values through core::scalar_count
 * and core::first_scalars, not in bytes.
 */
#include <storage/conversation_search.h>

#include <fmt/format.h>

#include <core/text.h>

#include <storage/conversations.h>

namespace quelvarn::storage {

namespace {

constexpr std::size_t kExcerptCharacters = 160;
constexpr std::size_t kMaxQueryCharacters = 200;
constexpr std::uint32_t kDefaultSearchLimit = 50;
constexpr std::string_view kEllipsis = "\u2026";

// The text from its scalar value number `index` on.
std::string_view from_scalar(std::string_view text, std::size_t index) {
    // The prefix of `index` scalars is exactly as many bytes as the text before scalar `index`, so
    // its byte size is the cut point.
    return text.substr(core::first_scalars(text, index).size());
}

} // namespace

core::OrderedJson conversation_hit_to_json(ConversationHit const& hit) {
    core::OrderedJson json = core::OrderedJson::object();
    json["conversation"] = core::conversation_to_json(hit.conversation);
    json["excerpt"] = hit.excerpt;
    json["matched_title"] = hit.matched_title;
    return json;
}

std::string search_excerpt(std::string_view hit, std::string_view query) {
    auto const lowered_hit = core::to_lower_full(hit);
    auto const found = lowered_hit.find(core::to_lower_full(query));
    // When the lower-cased query is not found in the lower-cased message, the excerpt is simply
    // its first 160 characters, with no ellipsis.
    if (found == std::string::npos)
        return std::string(core::first_scalars(hit, kExcerptCharacters));
    // Positions count characters of the lower-cased text, which may differ in length from the stored
    // one; the window is still cut from the stored text, so nothing can fail.
    auto const position = core::scalar_count(std::string_view(lowered_hit).substr(0, found));
    auto const query_length = core::scalar_count(query);
    // Half of what the query leaves of the window goes before the match: a 10-character query
    // leaves 150, so 75 come before it, and a match at character 200 starts the window at 125. A
    // query of 160 characters or more gets none before it.
    auto const before = (query_length < kExcerptCharacters ? kExcerptCharacters - query_length : 0) / 2;
    auto const start = position > before ? position - before : 0;
    auto const total = core::scalar_count(hit);
    std::string excerpt = start > 0 ? std::string(kEllipsis) : std::string();
    excerpt += core::first_scalars(from_scalar(hit, start), kExcerptCharacters);
    // The trailing ellipsis is added only when text remains past the window.
    if (start + kExcerptCharacters < total)
        excerpt += kEllipsis;
    return excerpt;
}

Result<std::vector<ConversationHit>> search_conversations(Database& database, std::string_view query,
                                                          std::optional<std::uint32_t> limit) {
    auto const trimmed = core::trim_white_space(query);
    if (trimmed.empty())
        return core::fail(core::CoreError::invalid_input("the search is empty"));
    if (core::scalar_count(trimmed) > kMaxQueryCharacters)
        return core::fail(
            core::CoreError::invalid_input(fmt::format("a search may be at most {} characters", kMaxQueryCharacters)));
    auto const clamped = clamp_search_limit(limit.value_or(kDefaultSearchLimit));
    auto rows = TRY(search_conversation_rows(database, trimmed, clamped));
    std::vector<ConversationHit> hits;
    hits.reserve(rows.size());
    for (auto& row : rows) {
        // A row without a message hit was found by its title alone, so the title serves as the
        // excerpt.
        auto excerpt = row.hit ? search_excerpt(*row.hit, trimmed) : row.conversation.title;
        hits.push_back({std::move(row.conversation), std::move(excerpt), row.title_match});
    }
    return hits;
}

} // namespace quelvarn::storage
