/*
 * Parses one streamed chat payload strictly into a StreamChunk. read_stream_chunk checks that the
 * payload is an object, reads each entry of choices through read_choice, then reads the usage
 * counts. optional_text and optional_count turn a missing or null member into nullopt and any
 * other wrong type into an invalid-input error. TRY returns that error at once, so one bad field
 * fails the whole chunk.
 */
#include "stream_chunk.h"

#include <fmt/format.h>

#include <core/json.h>

namespace quelvarn::llama {

namespace {

using core::Json;

core::CoreError unreadable(std::string_view what) {
    return core::CoreError::invalid_input(fmt::format("{} has the wrong type", what));
}

core::Result<std::optional<std::string>> optional_text(Json const& object, std::string_view key) {
    auto const* value = core::find_member(object, key);
    if (!value || value->is_null())
        return std::nullopt;
    if (!value->is_string())
        return core::fail(unreadable(key));
    return value->get<std::string>();
}

core::Result<std::optional<std::uint32_t>> optional_count(Json const& object, std::string_view key) {
    auto const* value = core::find_member(object, key);
    if (!value || value->is_null())
        return std::nullopt;
    // A non-null value goes to read_integer, whose error is returned as it is.
    return core::read_integer<std::uint32_t>(*value, key);
}

core::Result<StreamChoice> read_choice(Json const& json) {
    if (!json.is_object())
        return core::fail(unreadable("a choice"));
    StreamChoice choice;
    // Read before delta, so a choice without delta still carries its finish reason.
    choice.finish_reason = TRY(optional_text(json, "finish_reason"));
    auto const* delta = core::find_member(json, "delta");
    // A missing delta is valid and leaves content and reasoning unset.
    if (!delta)
        return choice;
    if (!delta->is_object())
        return core::fail(unreadable("delta"));
    choice.content = TRY(optional_text(*delta, "content"));
    choice.reasoning_content = TRY(optional_text(*delta, "reasoning_content"));
    return choice;
}

} // namespace

core::Result<StreamChunk> read_stream_chunk(std::string_view payload) {
    auto json = TRY(core::parse_json_strict(payload));
    if (!json.is_object())
        return core::fail(unreadable("the chunk"));
    StreamChunk chunk;
    // A missing choices member leaves the vector empty; null fails, since only an array passes.
    if (auto const* choices = core::find_member(json, "choices")) {
        if (!choices->is_array())
            return core::fail(unreadable("choices"));
        for (auto const& choice : *choices)
            chunk.choices.push_back(TRY(read_choice(choice)));
    }
    auto const* usage = core::find_member(json, "usage");
    // Null usage counts as absent; an empty usage object gives a StreamUsage with both counts
    // unset.
    if (usage && !usage->is_null()) {
        if (!usage->is_object())
            return core::fail(unreadable("usage"));
        chunk.usage =
            StreamUsage{TRY(optional_count(*usage, "prompt_tokens")), TRY(optional_count(*usage, "completion_tokens"))};
    }
    return chunk;
}

} // namespace quelvarn::llama
