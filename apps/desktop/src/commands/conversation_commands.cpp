/*
 * Conversation and message commands that run synchronously on the main thread. Each one looks up
 * the registered AppState, reads its named arguments, calls the matching storage function on the
 * state's database, and turns the storage result into a command answer. If the state is missing or
 * an argument can't be read, the command ends before any storage call. A storage failure comes
 * back inside the answer instead. Lists are sent as JSON arrays in the order storage returns them.
 */
#include <desktop/commands/conversation_commands.h>

#include <core/chat.h>
#include <storage/conversations.h>
#include <storage/messages.h>

#include <desktop/state/app_state.h>

namespace quelvarn::desktop::commands {

namespace {

// Used by every command whose storage call yields a single conversation, so each of them replies
// with that conversation's JSON.
CommandAnswer conversation_answer(core::Result<core::Conversation> result) {
    return answer_from(std::move(result), core::conversation_to_json);
}

// Keeps the input order, and an empty vector gives an empty JSON array rather than null.
template <typename T, typename ToJson> core::OrderedJson array_of(std::vector<T> const& items, ToJson&& to_json) {
    auto array = core::OrderedJson::array();
    for (auto const& item : items)
        array.push_back(to_json(item));
    return array;
}

} // namespace

ArgResult<CommandAnswer> list_conversations_command(CommandCall& call) {
    auto state = TRY(call.state());
    return answer_from(storage::list_conversations(*state->database),
                       [](auto const& list) { return array_of(list, core::conversation_to_json); });
}

ArgResult<CommandAnswer> create_conversation_command(CommandCall& call) {
    auto state = TRY(call.state());
    auto title = TRY(call.args().optional_text("title"));
    // With no title argument, the conversation is stored under core's default title.
    return conversation_answer(
        storage::insert_conversation(*state->database, title.value_or(std::string(core::kDefaultConversationTitle))));
}

ArgResult<CommandAnswer> rename_conversation_command(CommandCall& call) {
    auto state = TRY(call.state());
    auto id = TRY(call.args().text("id"));
    auto title = TRY(call.args().text("title"));
    return conversation_answer(storage::update_conversation_title(*state->database, id, title));
}

ArgResult<CommandAnswer> delete_conversation_command(CommandCall& call) {
    auto state = TRY(call.state());
    auto id = TRY(call.args().text("id"));
    // No payload converter is given, so a successful delete answers without conversation data.
    return answer_from(storage::delete_conversation(*state->database, id));
}

ArgResult<CommandAnswer> set_conversation_model_command(CommandCall& call) {
    auto state = TRY(call.state());
    auto id = TRY(call.args().text("id"));
    // modelId is optional, and an absent value goes to the storage update as an empty optional.
    auto model_id = TRY(call.args().optional_text("modelId"));
    return conversation_answer(storage::update_conversation_model(*state->database, id, model_id));
}

ArgResult<CommandAnswer> list_messages_command(CommandCall& call) {
    auto state = TRY(call.state());
    // Only the conversation id is read; messages are loaded for that conversation alone.
    auto conversation_id = TRY(call.args().text("conversationId"));
    return answer_from(storage::load_messages(*state->database, conversation_id),
                       [](auto const& list) { return array_of(list, core::chat_message_to_json); });
}

ArgResult<CommandAnswer> delete_message_command(CommandCall& call) {
    auto state = TRY(call.state());
    auto id = TRY(call.args().text("id"));
    return answer_from(storage::delete_message(*state->database, id));
}

} // namespace quelvarn::desktop::commands
