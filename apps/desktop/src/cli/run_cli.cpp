#include <desktop/cli/run_cli.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include <llama/ownership.h>
#include <llama/runtime.h>
#include <llama/runtime_settings.h>
#include <storage/settings.h>

#include <desktop/cli/help_text.h>
#include <desktop/state/setup.h>

namespace quelvarn::desktop::cli {

namespace {

// Loading beyond the memory budget is never allowed from the command line.
core::Status load_model_first(CliContext& context, std::string const& model_id) {
    TRY(context.runtime->start_model(model_id, false));
    return {};
}

// The window's start-up steps that a command needs, in the same order, without AppState.
core::Result<CliContext> build_context(GlobalOptions options) {
    std::filesystem::path data_dir;
    if (options.data_dir)
        data_dir = *options.data_dir;
    else
        data_dir = TRY(default_data_dir());
    CliContext context;
    context.paths = app_paths_for(data_dir);
    context.options = std::move(options);
    TRY_VOID(create_app_dirs(context.paths));
    llama::stop_stale_backends(context.paths.data_dir);
    context.database = TRY(storage::open_shared_database(context.paths.database_file));
    auto settings = TRY(storage::load_settings(*context.database));
    context.paths = apply_chosen_models_dir(std::move(context.paths), settings.models_dir);
    TRY_VOID(create_app_dirs(context.paths));
    auto prepared = TRY(state::prepare_runtime(context.paths.models));
    context.model_store = std::move(prepared.model_store);
    context.runtime = std::move(prepared.runtime);
    // Read again: the settings are the window's to change while this runs.
    settings = TRY(storage::load_settings(*context.database));
    llama::apply_settings_to_runtime(*context.runtime, settings);
    // For this run only; nothing is stored.
    if (context.options.profile)
        context.runtime->set_performance_profile(*storage::parse_performance_profile(*context.options.profile));
    if (context.options.policy)
        context.runtime->set_memory_policy(*storage::parse_memory_policy(*context.options.policy));
    return context;
}

// Writes all of `text`; 0, or the errno of the failed write or flush.
int write_and_flush(std::FILE* stream, std::string_view text) {
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stream) != text.size() || std::fflush(stream) != 0)
        return errno != 0 ? errno : EIO;
    return 0;
}

void report_write_failure(std::FILE* err, int error_number) {
    auto line = fmt::format("cannot write the output: {}\n", core::os_error_text(error_number));
    (void)write_and_flush(err, line);
}

} // namespace

core::Result<std::string> required_arg(std::vector<std::string> const& args, std::size_t index, std::string_view what) {
    if (index < args.size() && !args[index].empty())
        return args[index];
    return core::fail(usage_failure(fmt::format("expected {}", what)));
}

core::CoreError usage_failure(std::string_view message) {
    return core::CoreError::invalid_input(fmt::format("{}\n\n{}", message, help_text()));
}

core::Result<std::string> dispatch_cli(std::span<std::string const> arguments) {
    auto command_position = find_command_word(arguments, kCommandWords);
    if (!command_position) {
        auto help_position = find_command_word(arguments, kHelpWords);
        if (help_position && (arguments[*help_position] == "-V" || arguments[*help_position] == "--version"))
            return version_text();
        return help_text();
    }
    auto line = TRY(parse_command_line(arguments, *command_position));
    auto const* handler = find_family(line.command);
    if (!handler)
        return core::fail(usage_failure(fmt::format("unknown command: {}", line.command)));
    auto context = TRY(build_context(line.options));
    if (line.options.model)
        TRY_VOID(load_model_first(context, *line.options.model));
    return (*handler)(context, line.positional);
}

int write_cli_outcome(core::Result<std::string> const& outcome, std::FILE* out, std::FILE* err) {
    if (outcome) {
        int error_number = write_and_flush(out, *outcome + "\n");
        if (error_number == 0 || error_number == EPIPE)
            return 0;
        report_write_failure(err, error_number);
        return 1;
    }
    auto line = fmt::format("error [{}]: {}\n", core::interface_error_code(outcome.error()), outcome.error().display());
    int error_number = write_and_flush(err, line);
    if (error_number != 0 && error_number != EPIPE)
        report_write_failure(err, error_number);
    return 1;
}

int run_cli(std::span<std::string const> arguments) {
    return write_cli_outcome(dispatch_cli(arguments), stdout, stderr);
}

} // namespace quelvarn::desktop::cli
