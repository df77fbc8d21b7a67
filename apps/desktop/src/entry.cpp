#include <desktop/entry.h>

#include <algorithm>

#include <llama/guard.h>

#include <csignal>
#include <vector>

#include <core/log.h>
#include <core/text.h>
#include <desktop/cli/arguments.h>
#include <desktop/cli/run_cli.h>
#include <desktop/instance.h>
#include <desktop/logfile.h>
#include <desktop/paths.h>
#include <documents/pdf_worker.h>
#include <platform/current_exe.h>
#include <platform/process_facts.h>

#include "window_role.h"

namespace quelvarn::desktop {

namespace {

constexpr std::string_view kGuardWord = "__quelvarn-backend-guard";

void remember_executable() {
    auto executable = platform::current_executable();
    if (executable)
        platform::remember_current_exe(*executable);
    else
        core::log_warn("quelvarn_desktop", "cannot locate this executable; PDFs will be read in-process",
                       {{"error", executable.error().display()}});
}

int run_window_role(std::span<std::string const> arguments) {
    std::optional<InstanceGuard> guard;
    // Without a data folder there is nothing to check; the setup hook stops on the same failure.
    if (auto data_dir = default_data_dir()) {
        auto outcome = run_instance_step(*data_dir);
        if (outcome.kind == InstanceOutcome::Kind::SecondCopy)
            return 0;
        guard = std::move(outcome.guard);
    }
    // Accepted on this build: it turns off accelerated compositing for this launch.
    bool const safe_rendering = std::ranges::find(arguments, std::string_view("--safe-rendering")) != arguments.end();
    return run_window_application(std::move(guard), {.safe_rendering = safe_rendering});
}

} // namespace

ProcessRole select_role(std::span<std::string const> arguments) {
    if (!arguments.empty() && arguments.front() == documents::kPdfWorkerWord)
        return ProcessRole::PdfWorker;
    if (!arguments.empty() && arguments.front() == kGuardWord)
        return ProcessRole::Guard;
    std::vector<std::string> text;
    for (auto const& argument : arguments)
        text.push_back(core::lossy_utf8(argument));
    if (cli::find_command_word(text, cli::kCommandWords) || cli::find_command_word(text, cli::kHelpWords))
        return ProcessRole::CommandLine;
    return ProcessRole::Window;
}

int run(int argc, char** argv) {
    // Before any role opens a file: a closed standard output must fail as such, never feed the log file.
    platform::ensure_standard_descriptors_open();
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> const raw(argv + 1, argv + argc);
    auto const role = select_role(raw);
    if (role == ProcessRole::PdfWorker)
        return documents::pdf_worker_main(std::span<char const* const>(argv + 1, static_cast<std::size_t>(argc - 1)));
    if (role == ProcessRole::Guard) {
        auto args = cli::collect_args(argc - 1, argv + 1); // skips the role word as if a program name
        return llama::run_backend_guard(args);
    }
    setup_logging();
    remember_executable();
    if (role == ProcessRole::CommandLine)
        return cli::run_cli(cli::collect_args(argc, argv), cli::non_utf8_positions(argc, argv));
    return run_window_role(raw);
}

} // namespace quelvarn::desktop
