#pragma once
// The payloads of the `ai://chat` event, tagged by `kind`: started, token, reasoning, finished and
// failed, each with `conversation_id` and `request_id`. Plain values; any thread.

#include <string_view>

#include <core/chat.h>
#include <core/json.h>
#include <llama/generation_records.h>

namespace quelvarn::llama {

inline constexpr std::string_view kChatEvent = "ai://chat";

core::OrderedJson chat_event_json(std::string_view kind, std::string_view conversation_id, std::string_view request_id);
core::OrderedJson chat_finished_json(std::string_view conversation_id, std::string_view request_id,
                                     core::ChatMessage const& message, StopReason reason, GenerationStats const& stats);
core::OrderedJson chat_failed_json(std::string_view conversation_id, std::string_view request_id, std::string_view code,
                                   std::string_view message);

} // namespace quelvarn::llama
