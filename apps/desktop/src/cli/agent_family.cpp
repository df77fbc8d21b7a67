/*
 * Runs the command line's agent subcommands. It loads the stored folder grants from the database,
 * then picks a branch on the first argument, or help when there is none, and returns the text that
 * branch produces for the caller to print. allow and revoke change the grants in the database. The
 * read, list, document and resolve tools run through run_tool over the loaded grant registry with
 * the question-run limits. ask prints the matched files as they are found before the runtime's
 * model answers. An unknown word is a usage failure that quotes an excerpt of it.
 */
#include <desktop/cli/agent_family.h>

#include <optional>

#include <fmt/format.h>

#include <agent/command_line.h>
#include <core/text.h>

#include <desktop/cli/cli_output.h>
#include <desktop/cli/help_text.h>
#include <desktop/folder_agent.h>

namespace quelvarn::desktop::cli {

namespace {

using Args = std::vector<std::string>;

// The argument at `index` as a view into `args`, or nothing when there are too few, so optional
// tool arguments pass on as absent; the view is valid only while `args` lives.
std::optional<std::string_view> arg_at(Args const& args, std::size_t index) {
    return index < args.size() ? std::optional<std::string_view>(args[index]) : std::nullopt;
}

// Every tool call gets a document text reader that lives only for this one call, together with the
// same question-run limits that search and ask use.
core::Result<std::string> run_tool(agent::GrantRegistry const& registry, agent::ToolCall const& call) {
    DocumentTextReader documents;
    return agent::print_agent_answer(registry, agent::question_run_limits(), call, &documents);
}

// The path is required, while args[2] and args[3] are optional and each go through
// parse_line_argument; in the call they come first and the path last.
core::Result<std::string> agent_read(agent::GrantRegistry const& registry, Args const& args) {
    auto path = TRY(required_arg(args, 1, "a path inside a granted folder"));
    return run_tool(registry, agent::ReadTextFileCall{agent::parse_line_argument(arg_at(args, 2)),
                                                      agent::parse_line_argument(arg_at(args, 3)), std::move(path)});
}

// Runs a tool whose one argument is a required path.
template <typename Call>
core::Result<std::string> path_tool(agent::GrantRegistry const& registry, Args const& args, std::string_view what) {
    auto path = TRY(required_arg(args, 1, what));
    return run_tool(registry, Call{std::move(path)});
}

// The model wraps the CLI's runtime; the callback prints and flushes each piece of text the moment
// it arrives.
core::Result<std::string> agent_ask(CliContext& context, agent::GrantRegistry const& registry, Args const& args) {
    auto question = TRY(required_arg(args, 1, "a question"));
    RuntimeAnswerModel model(*context.runtime);
    // The matched files are on the screen before the model is asked, so a failed answer loses none.
    return agent::ask_question_text(registry, agent::question_run_limits(), &model, question,
                                    [](std::string const& text) { print_and_flush(text); });
}

} // namespace

// The grants are loaded before the word is looked at, so every word, help included, fails when
// they cannot be loaded.
core::Result<std::string> cli_agent(CliContext& context, Args const& args) {
    auto grants = TRY(agent::load_command_line_grants(*context.database));
    auto const& registry = *grants.registry;
    auto const word = args.empty() ? std::string_view("help") : std::string_view(args.front());
    if (word == "help")
        return help_text();
    if (word == "grants")
        return agent::grants_text(grants.stored);
    if (word == "allow") {
        auto folder = TRY(required_arg(args, 1, "a folder to grant"));
        return agent::allow_folder_text(*context.database, folder);
    }
    if (word == "revoke") {
        auto grant_id = TRY(required_arg(args, 1, "a grant id"));
        return agent::revoke_grant_text(*context.database, grant_id);
    }
    if (word == "inspect") {
        auto path = TRY(required_arg(args, 1, "a path to check"));
        return agent::inspect_path_text(registry, path);
    }
    if (word == "search") {
        auto text = TRY(required_arg(args, 1, "text to search for"));
        return agent::search_grants_text(registry, text, arg_at(args, 2), agent::question_run_limits());
    }
    if (word == "read")
        return agent_read(registry, args);
    // list with no path lists ".".
    if (word == "list")
        return run_tool(registry, agent::ListDirectoryCall{std::string(arg_at(args, 1).value_or("."))});
    if (word == "document")
        return path_tool<agent::ExtractDocumentTextCall>(registry, args, "a document");
    if (word == "resolve")
        return path_tool<agent::InspectCodeCall>(registry, args, "a source file");
    if (word == "ask")
        return agent_ask(context, registry, args);
    // Any word not matched above ends here, including "Help" or "--help", because the comparisons
    // are exact.
    return core::fail(usage_failure(fmt::format("unknown agent command: {}", core::excerpt(word))));
}

} // namespace quelvarn::desktop::cli
