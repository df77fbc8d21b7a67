/*
 * Counts a text's tokens by asking the backend server. count_tokens posts the text as JSON to
 * /tokenize with a time limit and collects the answer body up to a size cap. It turns a refused
 * request, an oversized body and any status other than 200 into errors, then hands the body to
 * parse_token_count. That function only counts the entries of the tokens array and never reads
 * their values.
 */
#include <llama/tokenize.h>

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include <core/json.h>
#include <llama/chat_completion.h>

#include "backend_request.h"

namespace quelvarn::llama {

namespace {

// Tokenising a prompt takes milliseconds; the limit only keeps a hung server from holding the caller.
constexpr std::chrono::seconds kTokenizeTimeLimit{30};
// Far above the answer for any prompt that fits a context window; a server that sends more is broken.
constexpr std::size_t kMaxAnswerBytes = std::size_t{32} << 20;

core::CoreError unreadable_tokens(std::string_view why) {
    return core::CoreError::runtime(fmt::format("unreadable /tokenize response: {}", why));
}

} // namespace

core::Result<std::uint32_t> parse_token_count(std::string_view body) {
    auto json = core::parse_json_strict(body);
    if (!json)
        return core::fail(unreadable_tokens(json.error().text));
    auto const* tokens = core::find_member(*json, "tokens");
    if (!tokens || !tokens->is_array())
        return core::fail(unreadable_tokens("no token list"));
    // Guards the narrowing cast below: a list longer than 4294967295 entries fails instead of
    // wrapping.
    if (tokens->size() > std::numeric_limits<std::uint32_t>::max())
        return core::fail(unreadable_tokens("too many tokens"));
    return static_cast<std::uint32_t>(tokens->size());
}

core::Result<std::uint32_t> count_tokens(BackendClient const& client, std::string_view text) {
    core::Json request_body = {{"content", text}, {"add_special", false}, {"parse_special", true}};
    auto const body = core::dump_compact(request_body);
    auto request = backend_request(client, "/tokenize", {"content-type: application/json", "Expect:"});
    request.post_body = body;
    request.time_limit = kTokenizeTimeLimit;
    std::string answer;
    bool too_long = false;
    net::LocalHandlers handlers;
    // Returns false once the total would pass kMaxAnswerBytes, leaving answer at its last size
    // under the cap; too_long records the cause for the checks after the request.
    handlers.on_body = [&](std::string_view bytes) {
        too_long = answer.size() + bytes.size() > kMaxAnswerBytes;
        if (!too_long)
            answer.append(bytes);
        return !too_long;
    };
    auto outcome = net::perform_local_request(request, handlers);
    if (!outcome)
        return core::fail(core::CoreError::runtime("the backend refused the request: " + outcome.error().text));
    // Checked before failure and status, so an oversized answer is reported as such whatever else
    // the outcome holds.
    if (too_long)
        return core::fail(unreadable_tokens("the answer is too long"));
    if (outcome->failure)
        return core::fail(core::CoreError::runtime("the backend refused the request: " + *outcome->failure));
    // The body collected so far goes into the error text built by describe_backend_error.
    if (outcome->status != 200)
        return core::fail(describe_backend_error(true, static_cast<std::uint16_t>(outcome->status), answer));
    return parse_token_count(answer);
}

} // namespace quelvarn::llama
