/*
 * Supplies the run_benchmark command body: maxTokens is read up front, and the body measures the
 * loaded model through the llama library's benchmark and answers with its JSON.
 */
#include <desktop/commands/benchmark.h>

#include <llama/benchmark.h>

#include <desktop/state/app_state.h>

namespace quelvarn::desktop::commands {

ArgResult<BlockingBody> run_benchmark_command(ArgReader const& args) {
    auto max_tokens = TRY(args.optional_u32("maxTokens"));
    return [max_tokens](state::AppState& state, state::DesktopApp&) {
        return answer_from(llama::benchmark_loaded_model(*state.runtime, max_tokens), llama::benchmark_result_json);
    };
}

} // namespace quelvarn::desktop::commands
