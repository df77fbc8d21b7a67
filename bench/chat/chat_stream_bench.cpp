// Streams the same chat completion from one real llama-server, on a generated tiny llama model,
// through Quelvarn's client and through net's bare loopback request (libcurl with nothing of the chat
// client in between), the order of the two swapped every round. Both
// count pieces by one rule: each non-empty `content` or `reasoning_content` of a choice's delta is one
// piece (what the client reports as a token or reasoning event). It prints the median with [min .. max]
// of the per-round throughput ratio and of the latency the client adds to the first piece, so a loaded
// machine shows as spread rather than as a gap.
//
//   chat_stream_bench [llama-server] [vocabulary.gguf] [rounds]
// Defaults: the server that scripts/build-llama-server installs into this build tree, the
// vocabulary file that script keeps in ~/.cache/quelvarn/llama.cpp, and 7 rounds.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <bench/pairs.h>
#include <core/json.h>
#include <llama/capabilities.h>
#include <llama/chat_completion.h>
#include <llama/server.h>
#include <net/local_request.h>
#include <test_support/gguf_writer.h>
#include <test_support/temp_dir.h>

#include "test_paths.h"

namespace {

namespace fs = std::filesystem;
using namespace quelvarn;
using Clock = std::chrono::steady_clock;

struct Run {
    double first_ms = 0; // from sending to the first piece of text
    double total_ms = 0; // from sending to the end of the stream
    std::uint64_t pieces = 0;
    double pieces_per_second() const { return pieces > 1 ? (pieces - 1) / ((total_ms - first_ms) / 1000.0) : 0; }
};

double millis_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

Run through_client(llama::BackendClient const& client, llama::GenerationRequest const& request) {
    Run run;
    auto const start = Clock::now();
    auto stats = llama::stream_chat_completion(client, request, nullptr, [&](llama::GenerationEvent const& event) {
        if (std::holds_alternative<llama::generation_event::Token>(event.body) ||
            std::holds_alternative<llama::generation_event::Reasoning>(event.body)) {
            if (run.pieces++ == 0)
                run.first_ms = millis_since(start);
        }
    });
    run.total_ms = millis_since(start);
    if (!stats)
        fmt::print(stderr, "client: {}\n", stats.error().display());
    return run;
}

// The pieces of one `data:` line by the rule above; other lines and unreadable payloads have none.
std::uint64_t pieces_in_line(std::string_view line) {
    if (!line.starts_with("data:"))
        return 0;
    auto chunk = nlohmann::json::parse(line.substr(5), nullptr, false);
    if (!chunk.is_object() || !chunk.contains("choices") || !chunk["choices"].is_array())
        return 0;
    std::uint64_t pieces = 0;
    for (auto const& choice : chunk["choices"]) {
        if (!choice.is_object() || !choice.contains("delta") || !choice["delta"].is_object())
            continue;
        for (char const* key : {"reasoning_content", "content"}) {
            auto text = choice["delta"].find(key);
            if (text != choice["delta"].end() && text->is_string() && !text->get_ref<std::string const&>().empty())
                ++pieces;
        }
    }
    return pieces;
}

// The reference: the same body, headers and line reading, with nothing of ours in between.
struct DirectState {
    Clock::time_point start;
    std::string pending;
    Run run;
};

void direct_body(DirectState& state, std::string_view bytes) {
    state.pending.append(bytes);
    std::size_t begin = 0;
    for (auto end = state.pending.find('\n'); end != std::string::npos; end = state.pending.find('\n', begin)) {
        std::string_view line(state.pending.data() + begin, end - begin);
        begin = end + 1;
        auto const pieces = pieces_in_line(line);
        if (pieces > 0 && state.run.pieces == 0)
            state.run.first_ms = millis_since(state.start);
        state.run.pieces += pieces;
    }
    state.pending.erase(0, begin);
}

Run direct(llama::BackendClient const& client, std::string const& body) {
    DirectState state;
    net::LocalRequest request;
    request.url = client.base_url + "/v1/chat/completions";
    request.header_lines = {"Authorization: " + *client.authorization, "content-type: application/json", "Expect:"};
    request.post_body = body;
    net::LocalHandlers handlers;
    handlers.on_body = [&](std::string_view bytes) {
        direct_body(state, bytes);
        return true;
    };
    state.start = Clock::now();
    auto outcome = net::perform_local_request(request, handlers);
    state.run.total_ms = millis_since(state.start);
    if (!outcome || outcome->failure)
        fmt::print(stderr, "direct: {}\n", outcome ? *outcome->failure : outcome.error().text);
    return state.run;
}

fs::path default_server() {
    return fs::path(QUELVARN_BUILD_ROOT) / "apps" / "lib" / "Quelvarn" / "llama.cpp" / "llama-server";
}

fs::path default_vocabulary() {
    char const* home = std::getenv("HOME");
    return fs::path(home ? home : "/nonexistent") / ".cache" / "quelvarn" / "llama.cpp" / "ggml-vocab-llama-spm.gguf";
}

} // namespace

int main(int argc, char** argv) {
    fs::path const server_path = argc > 1 ? fs::path(argv[1]) : default_server();
    fs::path const vocabulary = argc > 2 ? fs::path(argv[2]) : default_vocabulary();
    int const rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 7;

    test::TempDir dir;
    auto model = dir / "tiny.gguf";
    auto writer = test::tiny_llama_model(
        {vocabulary, "{% for m in messages %}<|{{ m['role'] }}|>{{ m['content'] }}{% endfor %}<|assistant|>"});
    if (!writer || !writer->write(model)) {
        fmt::print(stderr, "cannot write the tiny model from {}\n", vocabulary.string());
        return 1;
    }
    auto program = llama::check_backend_version(server_path);
    if (!program) {
        fmt::print(stderr, "no usable llama-server at {}: {}\n", server_path.string(), program.error().display());
        return 1;
    }
    auto capabilities = llama::probe_backend_capabilities(*program);
    if (!capabilities) {
        fmt::print(stderr, "cannot probe {}: {}\n", server_path.string(), capabilities.error().display());
        return 1;
    }
    llama::ServerStart start{*program, *capabilities, model, "tiny",
                             llama::ServerPlan{2048, 0, 2, 512, 512, true, "f16"}};
    auto server = llama::start_server(start);
    if (!server) {
        fmt::print(stderr, "cannot start llama-server: {}\n", server.error().display());
        return 1;
    }
    auto client = llama::bearer_header(*server);

    llama::GenerationRequest request;
    request.request_id = "bench";
    request.model_id = "tiny";
    request.messages.push_back({"m1", "c1", core::Role::User, "Tell me a long story about a lighthouse.", 0, {}});
    request.options.max_tokens = 400;
    auto const body = llama::chat_request_body(request);

    (void)through_client(client, request); // warm-up: the prompt enters the server's cache
    (void)direct(client, body);
    // The answers are sampled, so the two paths' piece counts may differ by a few in a round.
    std::vector<double> client_first, direct_first, added_first, speed_ratio, client_pieces, direct_pieces;
    for (int round = 0; round < rounds; ++round) {
        Run ours, reference;
        if (round % 2 == 0) {
            ours = through_client(client, request);
            reference = direct(client, body);
        } else {
            reference = direct(client, body);
            ours = through_client(client, request);
        }
        client_first.push_back(ours.first_ms);
        direct_first.push_back(reference.first_ms);
        added_first.push_back(ours.first_ms - reference.first_ms);
        if (reference.pieces_per_second() > 0)
            speed_ratio.push_back(ours.pieces_per_second() / reference.pieces_per_second());
        client_pieces.push_back(static_cast<double>(ours.pieces));
        direct_pieces.push_back(static_cast<double>(reference.pieces));
    }
    (void)llama::stop_server(std::move(*server));

    fmt::print("rounds: {} (order alternates); figures: median [min .. max] of the per-round values\n", rounds);
    using bench::shown;
    using bench::spread;
    fmt::print("pieces       client {}  direct {}\n", shown(spread(client_pieces), 0), shown(spread(direct_pieces), 0));
    fmt::print("first piece  client {} ms  direct {} ms\n", shown(spread(client_first), 3),
               shown(spread(direct_first), 3));
    fmt::print("added first-piece latency {} ms (target < 1 ms)\n", shown(spread(added_first), 3));
    fmt::print("throughput ratio client/direct {} (target >= 0.97)\n", shown(spread(speed_ratio), 3));
    std::fflush(stdout);
    bench::report_figure("chat stream, first piece ms added", spread(added_first).median, bench::Target::at_most(1));
    bench::report_figure("chat stream, throughput client / direct", spread(speed_ratio).median,
                         bench::Target::at_least(0.97));
    return 0;
}
