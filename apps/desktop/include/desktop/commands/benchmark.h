#pragma once
// run_benchmark {maxTokens}: the benchmark of the loaded model (llama/benchmark.h) on the
// application's runtime, on the blocking pool.

#include <desktop/commands/command_table.h>

namespace quelvarn::desktop::commands {

ArgResult<BlockingBody> run_benchmark_command(ArgReader const& args);

} // namespace quelvarn::desktop::commands
