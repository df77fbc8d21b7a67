/*
 * Runs the document subcommands by passing their arguments to the documents module's command
 * runner, with services built from the context's runtime and settings.
 */
#include <desktop/cli/document_family.h>

#include <documents/document_command.h>

namespace quelvarn::desktop::cli {

core::Result<std::string> cli_document(CliContext& context, std::vector<std::string> const& args) {
    return documents::run_document_command(args,
                                           documents::document_command_services(*context.runtime, *context.settings));
}

} // namespace quelvarn::desktop::cli
