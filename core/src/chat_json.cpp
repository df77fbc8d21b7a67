/*
 * Turns chat messages and conversations into ordered JSON objects, whose keys keep their insertion
 * order, and into compact text through dump_compact. Optional fields are written as null through
 * json_or_null rather than left out.
 */
#include <core/chat.h>

namespace quelvarn::core {

OrderedJson chat_message_to_json(ChatMessage const& message) {
    OrderedJson json = OrderedJson::object();
    json["id"] = message.id;
    json["conversation_id"] = message.conversation_id;
    // The role is written as its lower-case name, the form parse_role reads back.
    json["role"] = role_text(message.role);
    json["content"] = message.content;
    json["created_at"] = message.created_at;
    json["error_code"] = json_or_null(message.error_code);
    return json;
}

OrderedJson conversation_to_json(Conversation const& conversation) {
    OrderedJson json = OrderedJson::object();
    json["id"] = conversation.id;
    json["title"] = conversation.title;
    json["model_id"] = json_or_null(conversation.model_id);
    json["created_at"] = conversation.created_at;
    json["updated_at"] = conversation.updated_at;
    return json;
}

std::string serialize_chat_message(ChatMessage const& message) {
    return dump_compact(chat_message_to_json(message));
}

std::string serialize_conversation(Conversation const& conversation) {
    return dump_compact(conversation_to_json(conversation));
}

} // namespace quelvarn::core
