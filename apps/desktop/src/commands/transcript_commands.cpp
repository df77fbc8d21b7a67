/*
 * Moves conversations between the database and transcript files. Export reads the conversation and
 * its messages and builds a file in the requested format. Import reads and checks a transcript,
 * then inserts the conversation and its messages in one storage call. Export and import run in
 * blocking bodies; saving a text file answers directly from the call.
 */
#include <desktop/commands/transcript_commands.h>

#include <core/ids.h>
#include <storage/conversations.h>
#include <storage/messages.h>

#include <desktop/state/app_state.h>

namespace quelvarn::desktop::commands {

core::Result<core::ExportedFile> export_conversation(state::AppState& state, std::string_view id,
                                                     core::ExportFormat format) {
    // Both lookups must succeed. A failure in either ends the export with that error, before any
    // file is built.
    auto conversation = TRY(storage::get_conversation(*state.database, id));
    auto messages = TRY(storage::load_messages(*state.database, id));
    // The export is stamped with the current Unix time, taken when the export runs.
    return core::exported_file(conversation, messages, format, core::unix_now());
}

core::Result<core::Conversation> import_conversation(state::AppState& state, std::string const& path) {
    auto transcript = TRY(core::read_transcript_file(path));
    // check_transcript must succeed before any message is copied, and its result becomes the new
    // conversation's title.
    auto title = TRY(core::check_transcript(transcript));

    std::vector<storage::NewMessage> messages;
    // Only role and content are copied from each transcript message. The reserve avoids regrowth
    // for large transcripts.
    messages.reserve(transcript.messages.size());
    for (auto const& message : transcript.messages)
        messages.push_back({message.role, message.content});
    // The model id comes from the transcript, so the imported conversation records the model it
    // was written with.
    return storage::insert_conversation_with_messages(*state.database, title, transcript.model_id, messages);
}

ArgResult<BlockingBody> export_conversation_command(ArgReader const& args) {
    auto id = TRY(args.text("id"));
    // The format is parsed from its JSON form by export_format_from_json. An unknown format fails
    // here, before any database read.
    auto format = TRY(args.record<core::ExportFormat>("format", core::export_format_from_json));
    return [id = std::move(id), format](state::AppState& state, state::DesktopApp&) {
        return answer_from(export_conversation(state, id, format), core::exported_file_json);
    };
}

ArgResult<BlockingBody> import_conversation_command(ArgReader const& args) {
    auto path = TRY(args.text("path"));
    return [path = std::move(path)](state::AppState& state, state::DesktopApp&) {
        return answer_from(import_conversation(state, path), core::conversation_to_json);
    };
}

ArgResult<CommandAnswer> save_text_file_command(CommandCall& call) {
    auto path = TRY(call.args().text("path"));
    auto contents = TRY(call.args().text("contents"));
    // The string save_text_file returns is answered as a JSON string.
    return answer_from(core::save_text_file(path, contents),
                       [](std::string const& written) { return core::OrderedJson(written); });
}

} // namespace quelvarn::desktop::commands
