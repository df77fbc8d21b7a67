#pragma once
// The document library and document task commands: open_document, list_documents, close_document,
// plan_document_task and run_document_task run on the blocking pool (a read may wait for a PDF
// worker, a run may load a model); cancel_document_task is synchronous and never waits for the run.

#include <desktop/commands/command_table.h>

namespace quelvarn::desktop::commands {

ArgResult<BlockingBody> open_document_command(ArgReader const& args);
ArgResult<BlockingBody> list_documents_command(ArgReader const& args);
ArgResult<BlockingBody> close_document_command(ArgReader const& args);
ArgResult<BlockingBody> plan_document_task_command(ArgReader const& args);
ArgResult<BlockingBody> run_document_task_command(ArgReader const& args);
ArgResult<CommandAnswer> cancel_document_task_command(CommandCall& call);

} // namespace quelvarn::desktop::commands
