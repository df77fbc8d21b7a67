#pragma once
// The transcript commands: export_conversation and import_conversation (pool bodies; they block on
// the database and, for the import, on the file) and save_text_file (synchronous, needs no AppState).
// The formats and the file checks are core's (core/chat_transcript.h).

#include <string>
#include <string_view>

#include <core/chat.h>
#include <core/chat_transcript.h>

#include <desktop/commands/command_table.h>

namespace quelvarn::desktop::commands {

// Reads the database only; writes nothing to disk.
core::Result<core::ExportedFile> export_conversation(state::AppState& state, std::string_view id,
                                                     core::ExportFormat format);
// Stores the transcript at `path` as a new conversation. The messages are appended one by one, so a
// storage failure part-way leaves the conversation with the messages stored so far.
core::Result<core::Conversation> import_conversation(state::AppState& state, std::string const& path);

ArgResult<BlockingBody> export_conversation_command(ArgReader const& args);
ArgResult<BlockingBody> import_conversation_command(ArgReader const& args);
ArgResult<CommandAnswer> save_text_file_command(CommandCall& call);

} // namespace quelvarn::desktop::commands
