// For generated llama models of a few sizes: the plan's estimated total (weights + cache + margin)
// next to the resident memory of the real llama-server once the model is loaded and has answered a
// short request (VmRSS and its peak VmHWM from /proc/<pid>/status), with their ratio, and the ratio
// without the plan's fixed 320 MiB safety margin, which dominates the estimate of a tiny model.
//
//   llama_plan_bench [llama-server] [vocabulary.gguf]
// Defaults: the server that scripts/build-llama-server installs into this build tree, and the
// vocabulary file that script keeps in ~/.cache/quelvarn/llama.cpp.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include <core/fd.h>
#include <hardware/hardware_meter.h>
#include <llama/capabilities.h>
#include <llama/generation.h>
#include <llama/ownership.h>
#include <llama/runtime.h>
#include <test_support/gguf_writer.h>
#include <test_support/installed_model.h>
#include <test_support/temp_dir.h>

#include "test_paths.h"

namespace {

namespace fs = std::filesystem;
using namespace quelvarn;

constexpr double kMiB = 1048576.0;

// Finds the first "FIELD:" in /proc/<pid>/status and parses the number after it as kibibytes,
// returning bytes; for example "VmRSS:   123456 kB" gives 123456 * 1024 = 126418944. It gives
// nothing when the file cannot be read or has no such field, and 0 when no number follows.
std::optional<std::uint64_t> status_kib(std::uint32_t pid, std::string_view field) {
    auto text = core::read_file(fmt::format("/proc/{}/status", pid));
    if (!text)
        return std::nullopt;
    auto at = text->find(std::string(field) + ":");
    if (at == std::string::npos)
        return std::nullopt;
    return std::strtoull(text->c_str() + at + field.size() + 1, nullptr, 10) * 1024;
}

// The ratio is 0 when `whole` is 0, so a resident size that could not be read prints as 0 instead
// of dividing by zero.
double ratio(std::uint64_t part, std::uint64_t whole) {
    return whole ? static_cast<double>(part) / static_cast<double>(whole) : 0.0;
}

// The shape of one generated model. `heads` sets both the query and the key/value head counts, and
// `context` is the model's own context length.
struct Size {
    std::string name;
    std::uint32_t blocks;
    std::uint32_t embedding;
    std::uint32_t heads;
    std::uint32_t feed_forward;
    std::uint32_t context;
};

// Generates and installs one model, then plans and starts it, lets it answer one short request,
// and prints one line comparing the plan's estimate with the server's resident memory. It returns
// 0, or 1 after writing the reason to standard error; a nonzero result makes main stop.
int measure(llama::InferenceRuntime& runtime, fs::path const& models, fs::path const& vocabulary, Size const& size) {
    test::TinyLlamaSpec spec{vocabulary, "{% for m in messages %}{{ m['content'] }}{% endfor %}"};
    spec.name = size.name;
    spec.block_count = size.blocks;
    spec.embedding_length = size.embedding;
    spec.head_count = size.heads;
    spec.head_count_kv = size.heads;
    spec.feed_forward_length = size.feed_forward;
    spec.context_length = size.context;
    auto writer = test::tiny_llama_model(spec);
    // A model that could not be written is turned into a failed install, so one check covers both
    // steps.
    auto installed = writer ? test::install_model(models, {.id = size.name}, writer->bytes())
                            : core::Result<fs::path>(core::fail(writer.error()));
    if (!installed) {
        fmt::print(stderr, "cannot install the {} model: {}\n", size.name, installed.error().display());
        return 1;
    }
    auto plan = runtime.plan_load(size.name);
    auto loaded = runtime.start_model(size.name, false);
    if (!plan || !loaded) {
        // Shows the plan's error when planning failed, and otherwise the error from starting the
        // model.
        fmt::print(stderr, "{}: {}\n", size.name, (plan ? loaded.error() : plan.error()).display());
        return 1;
    }
    // A single user message capped at 16 tokens, so the resident figures include memory touched
    // while answering, not just while loading. The result of the generation is ignored.
    llama::GenerationRequest request{"bench", size.name, {{"", "", core::Role::User, "hello there", 0, {}}}, {}};
    request.options.max_tokens = 16;
    (void)runtime.generate(request, [](llama::GenerationEvent const&) {});
    // An unreadable field counts as 0, which makes both printed ratios 0.
    auto rss = status_kib(loaded->pid, "VmRSS").value_or(0);
    auto peak = status_kib(loaded->pid, "VmHWM").value_or(0);
    auto estimate = plan->estimated_total_bytes.value_or(0);
    auto cache = plan->kv_cache_bytes.value_or(0);
    fmt::print("{:<8} file {:8.1f} MiB  cache {:6.1f} MiB (ctx {:5})  margin {:5.0f} MiB  estimate {:8.1f} MiB  "
               "resident {:7.1f} MiB (peak {:7.1f})  estimate/resident {:5.2f}  without the margin {:4.2f}\n",
               size.name, static_cast<double>(fs::file_size(*installed)) / kMiB, static_cast<double>(cache) / kMiB,
               plan->context_length, static_cast<double>(llama::kPlanMarginBytes) / kMiB,
               static_cast<double>(estimate) / kMiB, static_cast<double>(rss) / kMiB, static_cast<double>(peak) / kMiB,
               ratio(estimate, rss), ratio(estimate - llama::kPlanMarginBytes, rss));
    // The model is released before the next size is loaded into the same runtime. A failed release
    // counts as a failure.
    return runtime.release_model() ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    fs::path server = argc > 1
                          ? fs::path(argv[1])
                          : fs::path(QUELVARN_BUILD_ROOT) / "apps" / "lib" / "Quelvarn" / "llama.cpp" / "llama-server";
    // Without HOME, the default vocabulary is looked for under "/".
    char const* home = std::getenv("HOME");
    fs::path vocabulary =
        argc > 2 ? fs::path(argv[2])
                 : fs::path(home ? home : "/") / ".cache" / "quelvarn" / "llama.cpp" / "ggml-vocab-llama-spm.gguf";
    // Exit code 2 means a prerequisite is missing, unlike the 1 that measure returns when a run
    // fails.
    auto program = llama::check_backend_version(server);
    if (!program || !fs::exists(vocabulary)) {
        fmt::print(stderr, "needs llama-server ({}) and the vocabulary ({}); see scripts/build-llama-server\n",
                   server.string(), vocabulary.string());
        return 2;
    }
    test::TempDir dir;
    fs::create_directories(dir / "models");
    llama::remember_backend_paths(dir / "backends", std::nullopt);
    auto capabilities = llama::probe_backend_capabilities(*program);
    // A failed capability probe passes no capabilities instead of stopping the benchmark.
    llama::InferenceRuntime runtime(std::make_shared<models::ModelProvider>(dir / "models"),
                                    hardware::measure_hardware(), *program,
                                    capabilities ? std::optional(*capabilities) : std::nullopt);
    fmt::print("{} on this machine, profile balanced, policy balanced\n", program->version);
    Size const sizes[] = {
        {"tiny", 2, 64, 4, 128, 512},
        {"small", 4, 256, 8, 768, 2048},
        {"medium", 8, 768, 12, 2048, 4096},
    };
    // The sizes run from smallest to largest and stop at the first one that fails, returning its
    // code.
    for (auto const& size : sizes)
        if (int failed = measure(runtime, dir / "models", vocabulary, size))
            return failed;
    return 0;
}
