/*
 * Turns the command-line words into one text result and writes it out with an exit code.
 * `dispatch_cli` finds the command word and falls back to help or version text when there is none.
 * Otherwise it parses the remaining words and looks up the command's family handler. It then
 * builds the same services the window uses and, with `--model`, loads that model before calling
 * the handler. `write_cli_outcome` sends a success to standard output and a failure to standard
 * error, returning 0 or 1, and `run_cli` chains the two.
 */
#include <desktop/cli/run_cli.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include <core/profiles.h>
#include <core/text.h>
#include <llama/runtime.h>

#include <desktop/cli/cli_output.h>
#include <desktop/cli/help_text.h>
#include <desktop/services.h>

namespace quelvarn::desktop::cli {

namespace {

// Loading beyond the memory budget is never allowed from the command line.
core::Status load_model_first(CliContext& context, std::string const& model_id) {
    TRY(context.runtime->start_model(model_id, false));
    return {};
}

// The services the window builds too, in the same order; a failing step's error is reported alone.
core::Result<CliContext> build_context(GlobalOptions options) {
    ServicesOptions wanted{.starter = Starter::CommandLine};
    if (options.data_dir)
        wanted.data_dir = *options.data_dir;
    // The words were checked while the options were read.
    if (options.profile)
        wanted.profile = core::parse_performance_profile(*options.profile);
    if (options.policy)
        wanted.policy = core::parse_memory_policy(*options.policy);
    auto services = build_services(wanted);
    if (!services)
        return core::fail(std::move(services).error().error);
    return CliContext{std::move(*services), std::move(options)};
}

void report_write_failure(std::FILE* err, int error_number) {
    auto line = fmt::format("cannot write the output: {}\n", core::os_error_text(error_number));
    (void)write_and_flush(err, line);
}

} // namespace

// An argument counts as missing when the index is past the end or the word is empty; for example,
// args {"start"} with index 1 fails with "expected a model id" followed by the help text.
core::Result<std::string> required_arg(std::vector<std::string> const& args, std::size_t index, std::string_view what) {
    if (index < args.size() && !args[index].empty())
        return args[index];
    return core::fail(usage_failure(fmt::format("expected {}", what)));
}

// The message and the full help text are joined by a blank line and classed as invalid input, so
// every usage failure also shows the help.
core::CoreError usage_failure(std::string_view message) {
    return core::CoreError::invalid_input(fmt::format("{}\n\n{}", message, help_text()));
}

core::Result<std::string> dispatch_cli(std::span<std::string const> arguments, std::span<std::size_t const> not_utf8) {
    auto command_position = find_command_word(arguments, kCommandWords);
    // Without a command word only the help words are examined: -V or --version gives the version
    // text, and anything else, including no words at all, gives the help.
    if (!command_position) {
        auto help_position = find_command_word(arguments, kHelpWords);
        if (help_position && (arguments[*help_position] == "-V" || arguments[*help_position] == "--version"))
            return version_text();
        return help_text();
    }
    // A request for help after the command word wins over running the command.
    if (asks_for_help(arguments, *command_position))
        return help_text();
    auto line = TRY(parse_command_line(arguments, *command_position, not_utf8));
    auto const* handler = find_family(line.command);
    if (!handler)
        return core::fail(usage_failure(fmt::format("unknown command: {}", core::excerpt(line.command))));
    // Services are built only after the command is known to exist and its line parsed, so an
    // unknown command or bad arguments never open the data folder.
    auto context = TRY(build_context(line.options));
    // With `--model` the model is loaded before the handler runs, and a failed load ends the
    // command before the handler is called.
    if (line.options.model)
        TRY_VOID(load_model_first(context, *line.options.model));
    return (*handler)(context, line.positional);
}

int write_cli_outcome(core::Result<std::string> const& outcome, std::FILE* out, std::FILE* err, int out_failed) {
    if (outcome) {
        // `out_failed` is an error number already recorded for standard output; when it is nonzero
        // the text is not written and that error is used instead. EPIPE counts as success, so a
        // reader that closes the pipe early still gives exit code 0.
        int error_number = out_failed != 0 ? out_failed : write_and_flush(out, terminal_text(*outcome) + "\n");
        if (error_number == 0 || error_number == EPIPE)
            return 0;
        report_write_failure(err, error_number);
        return 1;
    }
    // Failures print as "error [code]: text" on standard error.
    auto line = terminal_text(
        fmt::format("error [{}]: {}\n", core::interface_error_code(outcome.error()), outcome.error().display()));
    int error_number = write_and_flush(err, line);
    // A failure to write the error line is reported once more on standard error, and that second
    // write's own result is ignored.
    if (error_number != 0 && error_number != EPIPE)
        report_write_failure(err, error_number);
    return 1;
}

int run_cli(std::span<std::string const> arguments, std::span<std::size_t const> not_utf8) {
    auto outcome = dispatch_cli(arguments, not_utf8);
    return write_cli_outcome(outcome, stdout, stderr, standard_output_failure());
}

} // namespace quelvarn::desktop::cli
