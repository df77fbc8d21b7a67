/*
 * Builds chat request ids and the JSON payloads of chat events. Every payload starts with kind,
 * conversation_id and request_id. A finished payload adds the stored message, the stop reason, the
 * stats and the writing speed; a failed payload adds an error code and a message.
 */
#include <desktop/commands/chat_answer.h>

#include <unistd.h>

#include <core/ids.h>

namespace quelvarn::desktop::commands {

// The id is 32 hex digits: the high 64 bits of the nanosecond time XORed with the process id,
// followed by the low 64 bits. For present-day times the high half is zero, so the first 16 digits
// carry the process id alone; for example, pid 4660 gives a high value of 0x1234.
std::string new_request_id() {
    auto const nanos = core::unix_now_nanos();
    auto const pid = static_cast<std::uint64_t>(::getpid());
    auto const high = static_cast<std::uint64_t>(nanos >> 64) ^ pid;
    auto const low = static_cast<std::uint64_t>(nanos);
    return core::hex_padded(high, 16) + core::hex_padded(low, 16);
}

core::OrderedJson chat_event_json(std::string_view kind, std::string_view conversation_id,
                                  std::string_view request_id) {
    core::OrderedJson json = core::OrderedJson::object();
    json["kind"] = kind;
    json["conversation_id"] = conversation_id;
    json["request_id"] = request_id;
    return json;
}

// The payload nests the four counters under stats and leaves the writing speed at the top level.
core::OrderedJson chat_finished_json(std::string_view conversation_id, std::string_view request_id,
                                     core::ChatMessage const& message, llama::StopReason reason,
                                     llama::GenerationStats const& stats) {
    auto json = chat_event_json("finished", conversation_id, request_id);
    json["message"] = core::chat_message_to_json(message);
    json["stop_reason"] = llama::stop_reason_name(reason);
    core::OrderedJson measured = core::OrderedJson::object();
    measured["prompt_tokens"] = stats.prompt_tokens;
    measured["completion_tokens"] = stats.completion_tokens;
    measured["first_token_ms"] = stats.first_token_ms;
    measured["total_ms"] = stats.total_ms;
    json["stats"] = std::move(measured);
    // Speed of the writing itself: the wait for the first piece is left out.
    if (stats.total_ms > stats.first_token_ms && stats.completion_tokens > 0)
        json["tokens_per_second"] = static_cast<double>(stats.completion_tokens) /
                                    (static_cast<double>(stats.total_ms - stats.first_token_ms) / 1000.0);
    else
        json["tokens_per_second"] = nullptr;
    return json;
}

core::OrderedJson chat_failed_json(std::string_view conversation_id, std::string_view request_id, std::string_view code,
                                   std::string_view message) {
    auto json = chat_event_json("failed", conversation_id, request_id);
    json["code"] = code;
    json["message"] = message;
    return json;
}

} // namespace quelvarn::desktop::commands
