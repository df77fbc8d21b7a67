// A chat turn as the page runs it, against a direct client of the same llama-server.
//
// Our side is the command harness (the window's own setup, dispatcher and chat turns; every reply
// and event printed as a line): the bench writes a `send_message` line and reads the lines as they
// come. The page shows an answer's pieces only once the command's reply is in (pieces that come
// earlier wait for it), so our first piece counts at the later of the reply and the first `token`
// event. The reference is a bare libcurl client in this process that posts the very body our turn
// posts to the server the harness started (its port from `start_runtime`, its per-run key from the
// server's environment, which this user may read) and splits the stream's lines itself.
//
// Both count pieces by one rule: each non-empty `content` or `reasoning_content` of a choice's delta
// is one piece (one `token` or `reasoning` event on our side). Every turn asks in a new conversation,
// so every request is the same; the tiny model's random weights run to the answer limit.
//
// Rows, each in pairs whose order swaps every pair, figures the median with [min .. max] of the
// per-pair values (a loaded machine shows as spread rather than as a gap); both sides of a pair run on
// the same processors (PairPlacement; with too few processors a row runs unpinned, and its figure's
// name says so):
// - first piece: the time our side adds before the first piece. Both sides stop after it (our side
//   with `cancel_generation`, as the page's Stop does), so many pairs fit in a short run.
// - throughput: whole answers; pieces per second after the first piece, ours / direct, with the
//   clients' processor time a piece (this process's thread, and the harness on our side).
// - the same throughput with the server and both clients on the same two processors, as on a two-core
//   laptop, where the clients' processor time is taken from the server.
// - a diagnostic without a target: llama's streaming client alone, in this process, against the
//   direct client, so a gap can be placed inside the client or around it.
//
//   chat_stream_bench [llama-server] [vocabulary.gguf] [pairs]
// Defaults: the server that scripts/build-llama-server installs into this build tree, the
// vocabulary file that script keeps in ~/.cache/quelvarn/llama.cpp, and 9 pairs of whole answers
// (three times as many first-piece pairs).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <bench/pairs.h>
#include <core/chat.h>
#include <llama/chat_completion.h>
#include <llama/chat_turns.h>
#include <llama/generation_options.h>
#include <storage/database.h>
#include <storage/settings.h>
#include <test_support/command_harness_client.h>
#include <test_support/gguf_writer.h>
#include <test_support/installed_model.h>
#include <test_support/temp_dir.h>

#include "test_paths.h"

namespace {

namespace fs = std::filesystem;
using namespace quelvarn;
using Clock = std::chrono::steady_clock;

constexpr char kModelId[] = "tiny";
constexpr char kQuestion[] = "Tell me a long story about a lighthouse.";

enum class Length { FirstPiece, Whole };

double millis_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Run {
    double first_ms = 0; // from sending to the first piece of text
    double last_ms = 0;  // from sending to the last piece
    double reply_ms = 0; // from sending to the command's reply (ours only)
    double cpu_ms = 0;   // processor time of the side's clients for the whole turn
    std::uint64_t pieces = 0;

    void piece(Clock::time_point start, std::uint64_t count = 1) {
        if (count == 0)
            return;
        auto const now = millis_since(start);
        if (pieces == 0)
            first_ms = now;
        last_ms = now;
        pieces += count;
    }
    // When the page can show the first piece.
    double shown_ms() const { return std::max(first_ms, reply_ms); }
    double pieces_per_second() const { return pieces > 1 ? (pieces - 1) / ((last_ms - first_ms) / 1000.0) : 0; }
    double cpu_us_per_piece() const { return pieces > 0 ? cpu_ms * 1000.0 / static_cast<double>(pieces) : 0; }
};

double cpu_ms_of(clockid_t clock) {
    timespec time{};
    ::clock_gettime(clock, &time);
    return static_cast<double>(time.tv_sec) * 1e3 + static_cast<double>(time.tv_nsec) / 1e6;
}

// Processor time of this thread, which runs the direct client and reads the harness's lines, and of
// the harness process when there is one: the clients' whole cost, server apart.
class ClientClock {
public:
    explicit ClientClock(std::optional<pid_t> harness = std::nullopt) {
        clockid_t clock{};
        if (harness && ::clock_getcpuclockid(*harness, &clock) == 0)
            m_harness = clock;
        m_began = now();
    }
    double elapsed_ms() const { return now() - m_began; }

private:
    double now() const { return cpu_ms_of(CLOCK_THREAD_CPUTIME_ID) + (m_harness ? cpu_ms_of(*m_harness) : 0); }

    std::optional<clockid_t> m_harness;
    double m_began = 0;
};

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

// The reference: libcurl's defaults, the stream's lines split and read here, nothing of ours.
class DirectClient {
public:
    DirectClient(std::uint16_t port, std::string key, std::string body)
        : m_url(fmt::format("http://127.0.0.1:{}/v1/chat/completions", port))
        , m_authorization("Authorization: Bearer " + std::move(key))
        , m_body(std::move(body)) {}

    std::optional<Run> stream(Length length) {
        m_run = Run{};
        m_pending.clear();
        m_length = length;
        CURL* easy = curl_easy_init();
        if (!easy)
            return std::nullopt;
        curl_slist* headers = nullptr;
        headers = curl_slist_append(headers, m_authorization.c_str());
        headers = curl_slist_append(headers, "content-type: application/json");
        headers = curl_slist_append(headers, "Expect:");
        curl_easy_setopt(easy, CURLOPT_URL, m_url.c_str());
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, m_body.c_str());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(m_body.size()));
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &DirectClient::on_body);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
        m_start = Clock::now();
        ClientClock const cpu;
        auto const code = curl_easy_perform(easy);
        m_run.cpu_ms = cpu.elapsed_ms();
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        curl_slist_free_all(headers);
        curl_easy_cleanup(easy);
        bool const stopped = code == CURLE_WRITE_ERROR && length == Length::FirstPiece && m_run.pieces > 0;
        if ((code != CURLE_OK && !stopped) || status != 200) {
            fmt::print(stderr, "direct: {} (status {})\n", curl_easy_strerror(code), status);
            return std::nullopt;
        }
        return m_run;
    }

private:
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* target) {
        auto& self = *static_cast<DirectClient*>(target);
        self.m_pending.append(data, size * count);
        std::size_t begin = 0;
        for (auto end = self.m_pending.find('\n'); end != std::string::npos; end = self.m_pending.find('\n', begin)) {
            self.m_run.piece(self.m_start, pieces_in_line(std::string_view(self.m_pending).substr(begin, end - begin)));
            begin = end + 1;
        }
        self.m_pending.erase(0, begin);
        // Stopping ends the transfer, which closes the connection: the server stops too.
        return self.m_length == Length::FirstPiece && self.m_run.pieces > 0 ? 0 : size * count;
    }

    std::string m_url;
    std::string m_authorization;
    std::string m_body;
    std::string m_pending;
    Length m_length = Length::Whole;
    Clock::time_point m_start;
    Run m_run;
};

// Our side: one chat turn through the harness, from the request line to the answer's final event.
class CommandSide {
public:
    explicit CommandSide(test::HarnessSession& session)
        : m_session(session) {}

    std::optional<Run> turn(Length length) {
        auto created = m_session.call("create_conversation");
        if (!created || !created->contains("ok")) {
            fmt::print(stderr, "create_conversation: {}\n", created ? created->dump() : created.error().display());
            return std::nullopt;
        }
        std::string const conversation = (*created)["ok"]["id"];
        // Ids apart from the ones the session gives its own calls.
        auto const id = ++m_requests + 1'000'000;
        auto const cancel_id = m_requests + 2'000'000;
        Run run;
        bool replied = false;
        bool stopping = false;
        std::optional<std::string> ending;
        ClientClock const cpu(m_session.pid());
        auto const start = Clock::now();
        if (!m_session.send_line(
                test::harness_request("send_message", {{"conversationId", conversation}, {"content", kQuestion}}, id)))
            return std::nullopt;
        auto const final_line = m_session.read_until([&](core::OrderedJson const& line) {
            if (auto const reply = line.find("id"); reply != line.end()) {
                if (*reply != id)
                    return false;
                run.reply_ms = millis_since(start);
                replied = true;
                if (line.contains("err"))
                    return true;
            } else {
                auto const event = line.find("event");
                if (event == line.end() || *event != "ai://chat")
                    return false;
                auto const& payload = line["payload"];
                if (payload["conversation_id"] != conversation)
                    return false;
                auto const& kind = payload["kind"];
                if (kind == "token" || kind == "reasoning")
                    run.piece(start);
                if (kind == "finished" || kind == "failed")
                    ending = kind.get<std::string>();
                else if (length == Length::FirstPiece && run.pieces > 0 && !stopping) {
                    stopping = true;
                    (void)m_session.send_line(
                        test::harness_request("cancel_generation", {{"requestId", payload["request_id"]}}, cancel_id));
                }
            }
            return replied && ending.has_value();
        });
        run.cpu_ms = cpu.elapsed_ms();
        // A stopped answer whose one piece was blank ends as failed, having no text to store.
        bool const ended = ending == "finished" || (ending == "failed" && length == Length::FirstPiece);
        if (!final_line || !ended) {
            fmt::print(stderr, "send_message: {}\n", final_line ? final_line->dump() : final_line.error().display());
            return std::nullopt;
        }
        return run;
    }

private:
    test::HarnessSession& m_session;
    std::int64_t m_requests = 0;
};

// The in-process diagnostic: llama's streaming client with an event callback that only counts.
std::optional<Run> through_client(llama::BackendClient const& client, llama::GenerationRequest const& request,
                                  Length length) {
    Run run;
    auto const cancel = std::make_shared<std::atomic<bool>>(false);
    ClientClock const cpu;
    auto const start = Clock::now();
    auto stats = llama::stream_chat_completion(client, request, cancel, [&](llama::GenerationEvent const& event) {
        if (std::holds_alternative<llama::generation_event::Token>(event.body) ||
            std::holds_alternative<llama::generation_event::Reasoning>(event.body)) {
            run.piece(start);
            if (length == Length::FirstPiece)
                cancel->store(true);
        }
    });
    run.cpu_ms = cpu.elapsed_ms();
    if (!stats) {
        fmt::print(stderr, "client: {}\n", stats.error().display());
        return std::nullopt;
    }
    return run;
}

// The per-run key the runtime gave the server, read from the server's environment.
std::optional<std::string> server_key(std::uint32_t pid) {
    std::ifstream file(fmt::format("/proc/{}/environ", pid), std::ios::binary);
    std::string const environment{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    constexpr std::string_view kName = "LLAMA_API_KEY=";
    std::string_view rest(environment);
    while (!rest.empty()) {
        auto const end = rest.find('\0');
        if (auto const entry = rest.substr(0, end); entry.starts_with(kName))
            return std::string(entry.substr(kName.size()));
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return std::nullopt;
}

// The request our chat turn makes of a new conversation holding the one question.
llama::GenerationRequest turn_request(models::ThinkingSupport thinking) {
    llama::GenerationRequest request;
    request.request_id = "bench";
    request.model_id = kModelId;
    request.messages.push_back({"m1", "c1", core::Role::User, kQuestion, 0, {}});
    request.options = llama::apply_model_profile(llama::chat_answer_options(false), thinking, {});
    return request;
}

struct Pairs {
    std::vector<double> ours_first, theirs_first, added_first, added_event, ours_reply, speed_ratio, ours_speed,
        theirs_speed, ours_cpu_piece, theirs_cpu_piece;

    void add(Run const& ours, Run const& theirs) {
        ours_first.push_back(ours.shown_ms());
        theirs_first.push_back(theirs.shown_ms());
        added_first.push_back(ours.shown_ms() - theirs.shown_ms());
        added_event.push_back(ours.first_ms - theirs.first_ms);
        ours_reply.push_back(ours.reply_ms);
        ours_speed.push_back(ours.pieces_per_second());
        theirs_speed.push_back(theirs.pieces_per_second());
        ours_cpu_piece.push_back(ours.cpu_us_per_piece());
        theirs_cpu_piece.push_back(theirs.cpu_us_per_piece());
        if (theirs.pieces_per_second() > 0)
            speed_ratio.push_back(ours.pieces_per_second() / theirs.pieces_per_second());
    }

    void print_first(std::string_view title, bool with_reply) const {
        using bench::shown;
        using bench::spread;
        fmt::print("{} ({} pairs, order alternating; median [min .. max])\n", title, added_first.size());
        fmt::print("  first piece ms   ours {}  direct {}\n", shown(spread(ours_first), 3),
                   shown(spread(theirs_first), 3));
        fmt::print("  added ms         {}\n", shown(spread(added_first), 3));
        if (with_reply)
            fmt::print("  the first event alone adds {} ms; the reply came after {} ms\n",
                       shown(spread(added_event), 3), shown(spread(ours_reply), 3));
    }
    void print_speed(std::string_view title) const {
        using bench::shown;
        using bench::spread;
        fmt::print("{} ({} pairs, order alternating; median [min .. max])\n", title, speed_ratio.size());
        fmt::print("  pieces/s  ours {}  direct {}\n", shown(spread(ours_speed), 1), shown(spread(theirs_speed), 1));
        fmt::print("  clients' processor us a piece  ours {}  direct {}\n", shown(spread(ours_cpu_piece), 1),
                   shown(spread(theirs_cpu_piece), 1));
        fmt::print("  ours / direct {}\n", shown(spread(speed_ratio), 3));
    }
};

// Where a pair runs, the same for both sides of a pair, other processors each pair. A processor here
// can run at half speed for minutes, and the one server thread sets the pace of every answer, so sides
// whose server ran on different processors compared the processors more than the clients.
// - ServerApart: the server on one processor, both clients (this process, and the harness on our side)
//   on two others;
// - Shared: the server and both clients on the same two, as on a two-core laptop, where whatever the
//   clients spend on a piece is taken from the server.
class PairPlacement {
public:
    enum class Kind { ServerApart, Shared };
    PairPlacement(Kind kind, pid_t server, pid_t harness)
        : m_kind(kind)
        , m_server(server)
        , m_harness(harness)
        , m_processors(bench::usable_processors()) {}

    // The processors a pair of this kind runs on.
    static std::size_t width(Kind kind) { return kind == Kind::Shared ? 2 : 3; }
    // False when there are too few processors for it (the pair then runs wherever it lands).
    bool possible() const { return m_processors.size() >= width(m_kind); }

    void place(int pair) const {
        if (!possible())
            return;
        auto const chosen = bench::processors_for_pair(m_processors, pair, width(m_kind));
        std::vector<int> const clients(m_kind == Kind::Shared ? chosen.begin() : chosen.begin() + 1, chosen.end());
        bench::pin_process(m_server, m_kind == Kind::Shared ? chosen : std::vector<int>{chosen[0]});
        bench::pin_process(m_harness, clients);
        bench::pin_process(::getpid(), clients);
    }

private:
    Kind m_kind;
    pid_t m_server;
    pid_t m_harness;
    std::vector<int> m_processors;
};

// A warm-up of each side (the prompt enters the server's cache), then the pairs.
template <typename Ours, typename Theirs>
std::optional<Pairs> alternate(int count, PairPlacement const& placement, Ours ours, Theirs theirs) {
    if (!ours() || !theirs())
        return std::nullopt;
    Pairs figures;
    for (int pair = 0; pair < count; ++pair) {
        placement.place(pair);
        std::optional<Run> mine, reference;
        if (pair % 2 == 0) {
            mine = ours();
            reference = theirs();
        } else {
            reference = theirs();
            mine = ours();
        }
        if (!mine || !reference)
            return std::nullopt;
        figures.add(*mine, *reference);
    }
    return figures;
}

fs::path default_server() {
    return fs::path(QUELVARN_BUILD_ROOT) / "apps" / "lib" / "Quelvarn" / "llama.cpp" / "llama-server";
}

fs::path default_vocabulary() {
    char const* home = std::getenv("HOME");
    return fs::path(home ? home : "/nonexistent") / ".cache" / "quelvarn" / "llama.cpp" / "ggml-vocab-llama-spm.gguf";
}

std::string load_average() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// The data folder of the harness: the tiny model installed, and one server thread (a model this small
// gains nothing from more, and on a busy machine more threads only wait for each other).
bool prepare_data(fs::path const& data, fs::path const& vocabulary) {
    // Room for the prompt and the whole answer limit, so that no answer stops at the context's end.
    auto writer = test::tiny_llama_model(
        {.vocabulary = vocabulary,
         .chat_template = "{% for m in messages %}<|{{ m['role'] }}|>{{ m['content'] }}{% endfor %}<|assistant|>",
         .context_length = 2048});
    if (!writer || !test::install_model(data / "models", {.id = kModelId}, writer->bytes())) {
        fmt::print(stderr, "cannot install the tiny model from {}\n", vocabulary.string());
        return false;
    }
    storage::AppSettings settings;
    settings.threads_override = 1;
    auto database = storage::open_shared_database(data / "quelvarn.db");
    if (!database || !storage::store_settings(**database, settings)) {
        fmt::print(stderr, "cannot store the settings in {}\n", data.string());
        return false;
    }
    return true;
}

// The three figures with targets. A row whose placement needs more processors than this process may
// use runs where the scheduler puts it, and then its name says so: its figure is not the pinned row's.
struct Figures {
    std::string first_piece = "chat turn, first piece ms added (send_message / direct client)";
    std::string throughput = "chat turn, throughput send_message / direct client";
    std::string two_processors = "chat turn on two processors, throughput send_message / direct client";
    static constexpr bench::Target kFirstPieceTarget = bench::Target::at_most(1);
    static constexpr bench::Target kThroughputTarget = bench::Target::at_least(0.97);

    explicit Figures(std::size_t processors) {
        if (processors < PairPlacement::width(PairPlacement::Kind::ServerApart)) {
            first_piece += ", unpinned: fewer than three processors";
            throughput += ", unpinned: fewer than three processors";
        }
        if (processors < PairPlacement::width(PairPlacement::Kind::Shared))
            two_processors += ", unpinned: one processor";
    }

    int not_measured(std::string_view why) const {
        bench::report_not_measured(first_piece, kFirstPieceTarget, why);
        bench::report_not_measured(throughput, kThroughputTarget, why);
        bench::report_not_measured(two_processors, kThroughputTarget, why);
        return 1;
    }
};

} // namespace

int main(int argc, char** argv) {
    fs::path const server_path = fs::absolute(argc > 1 ? fs::path(argv[1]) : default_server());
    fs::path const vocabulary = fs::absolute(argc > 2 ? fs::path(argv[2]) : default_vocabulary());
    int const pairs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 9;
    Figures const figures(bench::usable_processors().size());
    if (!fs::exists(server_path) || !fs::exists(vocabulary)) {
        figures.not_measured(
            fmt::format("needs llama-server ({}) and the vocabulary ({}); see scripts/build-llama-server",
                        server_path.string(), vocabulary.string()));
        return 2;
    }

    test::TempDir dir;
    auto const data = dir / "data";
    if (!prepare_data(data, vocabulary))
        return figures.not_measured("the tiny model could not be installed");
    test::ScopedEnv home("HOME", dir.path().c_str());
    test::ScopedEnv program("QUELVARN_LLAMA_SERVER", server_path.c_str());
    test::ScopedEnv quiet("QUELVARN_LOG", "warn");
    auto session = test::HarnessSession::start(data, {}, std::chrono::seconds(120));
    if (!session)
        return figures.not_measured("cannot start the command harness: " + session.error().display());
    auto loaded = session->call("start_runtime", {{"modelId", kModelId}, {"acceptRisk", true}});
    if (!loaded || !loaded->contains("ok"))
        return figures.not_measured("start_runtime: " + (loaded ? loaded->dump() : loaded.error().display()));
    auto const& model = (*loaded)["ok"];
    auto const port = model["port"].get<std::uint16_t>();
    auto const key = server_key(model["pid"].get<std::uint32_t>());
    if (!key)
        return figures.not_measured("cannot read the server's key");
    auto const thinking = model["thinking"] == "no" ? models::ThinkingSupport::No : models::ThinkingSupport::Unknown;
    auto const request = turn_request(thinking);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    DirectClient direct(port, *key, llama::chat_request_body(request));
    CommandSide command(*session);
    llama::BackendClient const client{fmt::format("http://127.0.0.1:{}", port), "Bearer " + *key};
    // A stopped answer's server needs a moment to notice; neither side should meet the other's end.
    auto settled = [](auto run) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return run;
    };
    PairPlacement const placement(PairPlacement::Kind::ServerApart, model["pid"].get<pid_t>(), session->pid());
    PairPlacement const shared(PairPlacement::Kind::Shared, model["pid"].get<pid_t>(), session->pid());
    fmt::print("load before: {}\n", load_average());
    if (!placement.possible())
        fmt::print("fewer than three processors: the server-apart rows run wherever the scheduler puts them\n");

    auto first = alternate(
        3 * pairs, placement, [&] { return settled(command.turn(Length::FirstPiece)); },
        [&] { return settled(direct.stream(Length::FirstPiece)); });
    auto whole = first ? alternate(
                             pairs, placement, [&] { return command.turn(Length::Whole); },
                             [&] { return direct.stream(Length::Whole); })
                       : std::nullopt;
    auto two = whole ? alternate(
                           pairs, shared, [&] { return command.turn(Length::Whole); },
                           [&] { return direct.stream(Length::Whole); })
                     : std::nullopt;
    auto client_first =
        two ? alternate(
                  3 * pairs, placement, [&] { return settled(through_client(client, request, Length::FirstPiece)); },
                  [&] { return settled(direct.stream(Length::FirstPiece)); })
            : std::nullopt;
    auto client_only = client_first ? alternate((pairs + 1) / 2, placement,
                                                [&] { return through_client(client, request, Length::Whole); },
                                                [&] { return direct.stream(Length::Whole); })
                                    : std::nullopt;
    fmt::print("load after: {}\n", load_average());
    (void)session->finish();
    if (!client_only)
        return figures.not_measured("a chat turn failed");

    first->print_first("chat turn, first piece: send_message through the command harness against a direct client",
                       true);
    whole->print_speed("chat turn, throughput of whole answers: send_message against a direct client");
    two->print_speed("chat turn on two processors (server and clients on the same two), throughput of whole answers: "
                     "send_message against a direct client");
    client_first->print_first(
        "diagnostic, no target: llama's streaming client in process against a direct client, first piece", false);
    client_only->print_speed("diagnostic, no target: the same two clients' throughput of whole answers");
    std::fflush(stdout);
    using bench::spread;
    bench::report_figure(figures.first_piece, spread(first->added_first).median, Figures::kFirstPieceTarget);
    bench::report_figure(figures.throughput, spread(whole->speed_ratio).median, Figures::kThroughputTarget);
    bench::report_figure(figures.two_processors, spread(two->speed_ratio).median, Figures::kThroughputTarget);
    return 0;
}
