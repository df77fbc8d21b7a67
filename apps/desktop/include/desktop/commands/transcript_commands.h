#pragma once
// The transcript commands: export_conversation and import_conversation (pool bodies; they block on
// the database and, for the import, on the file) and save_text_file (synchronous, needs no AppState).

#include <cstddef>
#include <string>
#include <string_view>

#include <core/chat.h>

#include <desktop/commands/command_table.h>
#include <desktop/commands/transcript.h>

namespace quelvarn::desktop::commands {

// Both the import and save_text_file stop at 32 MiB.
inline constexpr std::size_t kTranscriptFileLimit = 33554432;

// The checks a transcript passes before anything of it is stored (version, title, message count and
// contents); answers the title its conversation gets.
core::Result<std::string> check_transcript(Transcript const& transcript);

// Reads the database only; writes nothing to disk.
core::Result<ExportedFile> export_conversation(state::AppState& state, std::string_view id, ExportFormat format);
// Stores the transcript at `path` as a new conversation. The messages are appended one by one, so a
// storage failure part-way leaves the conversation with the messages stored so far.
core::Result<core::Conversation> import_conversation(state::AppState& state, std::string const& path);
// Writes beside the target and renames over it, so a failed write leaves an existing file whole.
// Answers the path as given.
core::Result<std::string> save_text_file(std::string const& path, std::string_view contents);

ArgResult<BlockingBody> export_conversation_command(ArgReader const& args);
ArgResult<BlockingBody> import_conversation_command(ArgReader const& args);
ArgResult<CommandAnswer> save_text_file_command(CommandCall& call);

} // namespace quelvarn::desktop::commands
