/*
 * Builds the JSON payloads of the chat events sent to the page. Each payload starts from the same
 * base of kind, conversation id and request id. A finished answer adds the stored message, the
 * stop reason and the measured stats; a failed one adds an error code and a message.
 */
#include <llama/chat_events.h>

namespace quelvarn::llama {

core::OrderedJson chat_event_json(std::string_view kind, std::string_view conversation_id,
                                  std::string_view request_id) {
    core::OrderedJson json = core::OrderedJson::object();
    json["kind"] = kind;
    json["conversation_id"] = conversation_id;
    json["request_id"] = request_id;
    return json;
}

core::OrderedJson chat_finished_json(std::string_view conversation_id, std::string_view request_id,
                                     core::ChatMessage const& message, StopReason reason,
                                     GenerationStats const& stats) {
    auto json = chat_event_json("finished", conversation_id, request_id);
    json["message"] = core::chat_message_to_json(message);
    json["stop_reason"] = stop_reason_name(reason);
    // The four measured counts are grouped under "stats", while the rate derived from them sits
    // beside them at the top level.
    core::OrderedJson measured = core::OrderedJson::object();
    measured["prompt_tokens"] = stats.prompt_tokens;
    measured["completion_tokens"] = stats.completion_tokens;
    measured["first_token_ms"] = stats.first_token_ms;
    measured["total_ms"] = stats.total_ms;
    json["stats"] = std::move(measured);
    json["tokens_per_second"] = core::json_or_null(tokens_per_second(stats));
    return json;
}

core::OrderedJson chat_failed_json(std::string_view conversation_id, std::string_view request_id, std::string_view code,
                                   std::string_view message) {
    // A failed event carries the same identifying keys as every other event, so the page can match
    // it to its request without any extra fields.
    auto json = chat_event_json("failed", conversation_id, request_id);
    json["code"] = code;
    json["message"] = message;
    return json;
}

} // namespace quelvarn::llama
