#pragma once
// The model library's commands: downloads and partial downloads, the model list and the installed
// models, verification and deletion, and the inspection and import of a GGUF file. The quick ones
// (listing, download start and cancel, partial downloads, cancel_import) answer in the dispatcher;
// list building is cheap, everything that reads a whole file or waits for the runtime runs on the pool.

#include <models/download_jobs.h>

#include <desktop/commands/command_table.h>

namespace quelvarn::desktop::state {
struct AppState;
}

namespace quelvarn::desktop::commands {

ArgResult<CommandAnswer> download_model_command(CommandCall& call);
ArgResult<CommandAnswer> cancel_download_command(CommandCall& call);
ArgResult<CommandAnswer> get_partial_download_command(CommandCall& call);
ArgResult<CommandAnswer> discard_partial_download_command(CommandCall& call);

ArgResult<CommandAnswer> list_models_command(CommandCall& call);
ArgResult<CommandAnswer> list_installed_models_command(CommandCall& call);
ArgResult<BlockingBody> verify_model_command(ArgReader const& args);
ArgResult<BlockingBody> delete_model_command(ArgReader const& args);
ArgResult<CommandAnswer> select_model_command(CommandCall& call);

ArgResult<BlockingBody> inspect_gguf_file_command(ArgReader const& args);
ArgResult<BlockingBody> import_gguf_model_command(ArgReader const& args);
ArgResult<CommandAnswer> cancel_import_command(CommandCall& call);

} // namespace quelvarn::desktop::commands
