#include <desktop/commands/transcript_commands.h>

#include <fmt/format.h>

#include <core/ids.h>
#include <core/text.h>
#include <storage/conversations.h>
#include <storage/messages.h>

#include <desktop/state/app_state.h>

#include "transcript_files.h"

namespace quelvarn::desktop::commands {

using core::CoreError;

core::Result<std::string> check_transcript(Transcript const& transcript) {
    if (transcript.version != kTranscriptVersion)
        return core::fail(CoreError::unsupported(
            fmt::format("this transcript is version {}, and this build of Quelvarn reads up to version {}",
                        transcript.version, kTranscriptVersion)));
    auto title = TRY(core::validate_title(transcript.title));
    if (transcript.messages.empty())
        return core::fail(CoreError::invalid_input("this transcript contains no messages"));
    if (transcript.messages.size() > kTranscriptMaxMessages)
        return core::fail(
            CoreError::invalid_input(fmt::format("a transcript may contain at most {} messages, and this one has {}",
                                                 kTranscriptMaxMessages, transcript.messages.size())));
    for (std::size_t index = 0; index < transcript.messages.size(); ++index) {
        auto checked = core::validate_message_content(transcript.messages[index].content);
        if (!checked)
            return core::fail(
                CoreError::invalid_input(fmt::format("message {}: {}", index + 1, checked.error().display())));
    }
    // A title too long for the suffix is kept as it is.
    auto suffixed = fmt::format("{} (imported)", title);
    return core::scalar_count(suffixed) <= core::kMaxTitleCharacters ? suffixed : title;
}

core::Result<ExportedFile> export_conversation(state::AppState& state, std::string_view id, ExportFormat format) {
    auto conversation = TRY(storage::get_conversation(*state.database, id));
    auto messages = TRY(storage::load_messages(*state.database, id));
    auto contents = format == ExportFormat::Markdown
                        ? conversation_markdown(conversation, messages)
                        : transcript_to_text(transcript_of(conversation, messages, core::unix_now()));
    return ExportedFile{suggested_file_name(conversation.title, format), std::move(contents)};
}

core::Result<core::Conversation> import_conversation(state::AppState& state, std::string const& path) {
    auto text = TRY(read_transcript_file(path, kTranscriptFileLimit));
    auto document = core::parse_json_strict(text);
    auto transcript = document ? transcript_from_json(*document) : core::fail(std::move(document).error());
    if (!transcript)
        return core::fail(
            CoreError::invalid_input(fmt::format("this is not a Quelvarn transcript: {}", transcript.error().text)));
    auto title = TRY(check_transcript(*transcript));

    auto& database = *state.database;
    auto conversation = TRY(storage::insert_conversation(database, title));
    for (auto const& message : transcript->messages)
        TRY(storage::append_message(database, conversation.id, message.role, message.content));
    if (transcript->model_id)
        TRY(storage::update_conversation_model(database, conversation.id, transcript->model_id));
    return storage::get_conversation(database, conversation.id);
}

core::Result<std::string> save_text_file(std::string const& path, std::string_view contents) {
    if (path.empty() || path.front() != '/')
        return core::fail(CoreError::invalid_input("a file is saved to a full path"));
    if (contents.size() > kTranscriptFileLimit)
        return core::fail(
            CoreError::invalid_input(fmt::format("this export is {} MB, and Quelvarn writes up to {} MB",
                                                 contents.size() / 1048576, kTranscriptFileLimit / 1048576)));
    auto extension = lower_case_extension(path);
    if (extension != "md" && extension != "json" && extension != "txt")
        return core::fail(
            CoreError::invalid_input(fmt::format("Quelvarn saves .md, .json and .txt files, not .{}", extension)));
    TRY_VOID(replace_file_contents(path, contents));
    return path;
}

ArgResult<BlockingBody> export_conversation_command(ArgReader const& args) {
    auto id = TRY(args.text("id"));
    auto format = TRY(args.record<ExportFormat>("format", export_format_from_json));
    return [id = std::move(id), format](state::AppState& state, state::DesktopApp&) {
        return answer_from(export_conversation(state, id, format), exported_file_json);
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
    return answer_from(save_text_file(path, contents),
                       [](std::string const& written) { return core::OrderedJson(written); });
}

} // namespace quelvarn::desktop::commands
