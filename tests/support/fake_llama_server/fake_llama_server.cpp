// A stand-in for llama-server with scripted behaviour, for tests that must not depend on a real model.
//
// Answers --version, --help and --list-devices like the real program, and otherwise serves /health,
// /props and /v1/chat/completions (streamed as server-sent events) on --host/--port. When LLAMA_API_KEY
// is set, every endpoint but /health wants "Authorization: Bearer <key>".
//
// The behaviour comes from QUELVARN_FAKE_LLAMA_SCRIPT: inline JSON (starting with "{") or the path of
// a JSON file. Every member is optional:
//   version_text, version_exit, help_text, help_exit, devices_text, devices_exit   the probe answers
//   startup_output, stdout_output   arrays of lines printed to standard error / output at start
//   quiet                           print none of the usual start-up lines
//   loading_until_file              /health answers 503 "Loading model" until this file exists (a test's gate)
//   health_log                      file to which each /health answer appends "{status} {microseconds}",
//                                   the time read from the system's monotonic clock, which tests share
//   never_healthy                   /health never answers 200
//   health_hangs                    /health takes the connection and never answers at all
//   exit_after_ms, exit_status      exit (default status 1) this long after start, while still loading:
//                                   /health never answers 200 first, and with 0 the port is never bound
//   kill_signal                     with exit_after_ms or a "crash" event: die by this signal instead
//   ignore_sigterm                  keep running after SIGTERM
//   props                           members merged over the /props answer
//   request_log                     file to which each chat request is appended as one JSON line
//   stream_log                      file to which each streamed answer appends "sent {n}" before its
//                                   n-th event goes out, then "finished", or "closed after {n} events"
//                                   when a write finds the client gone
//   port_file                       file to which the --port value is written at start
//   no_listen                       bind no port; run until stopped (another program may take the port)
//   chat                            array of answers, used in turn (the last one repeats):
//     {"status": 503, "body": "..."}           a plain answer with that status and body
//     {"events": [...], "done": true}           a stream; events, in order:
//        {"content": t} {"reasoning": t} {"finish_reason": r} {"usage": {...}}   one chunk each
//        {"data": json-or-text}   a data line as given      {"raw": text}   a raw line
//        {"error": {...}}         an error inside the stream {"sleep_ms": n} a pause
//        {"wait_for_file": path}  a pause until that file exists (a test's gate)
//        {"stall": true}          no more data, connection kept open  {"crash": true}  the process dies
// Without "chat" the answer echoes the last user message word by word (with reasoning first when the
// request enables thinking), then finish_reason "stop", usage and [DONE].

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

char const* const kDefaultHelp = R"(----- common params -----

-h,    --help, --usage                  print usage and exit
--version                               show version and build info
--list-devices                          print list of available devices and exit
-t,    --threads N                      number of CPU threads to use during generation (default: -1)
-c,    --ctx-size N                     size of the prompt context (default: 4096, 0 = loaded from model)
-b,    --batch-size N                   logical maximum batch size (default: 2048)
-ub,   --ubatch-size N                  physical maximum batch size (default: 512)
-fa,   --flash-attn [on|off|auto]       set Flash Attention use ('on', 'off', or 'auto', default: 'auto')
-ctk,  --cache-type-k TYPE              KV cache data type for K (default: f16)
-ctv,  --cache-type-v TYPE              KV cache data type for V (default: f16)
-ngl,  --gpu-layers, --n-gpu-layers N   max. number of layers to store in VRAM
-m,    --model FNAME                    model path
-np,   --parallel N                     number of parallel sequences to decode (default: 1)

----- example-specific params -----

--host HOST                             ip address to listen (default: 127.0.0.1)
--port PORT                             port to listen (default: 8080)
--no-webui                              Disable the Web UI (default: enabled)
--api-key KEY                           API key to use for authentication (default: none)
--slots, --no-slots                     expose slots monitoring endpoint (default: enabled)
)";

struct Options {
    std::string model;
    std::string host = "127.0.0.1";
    int port = 8080;
};

json g_script = json::object();
std::mutex g_chat_mutex;
std::size_t g_chat_index = 0;

template <typename T> T script_value(char const* name, T fallback) {
    auto found = g_script.find(name);
    if (found == g_script.end() || found->is_null())
        return fallback;
    return found->get<T>();
}

bool load_script() {
    char const* value = std::getenv("QUELVARN_FAKE_LLAMA_SCRIPT");
    if (!value || !*value)
        return true;
    std::string text = value;
    if (text.front() != '{') {
        std::ifstream file(text);
        if (!file) {
            std::cerr << "fake llama-server: cannot read the script " << text << "\n";
            return false;
        }
        std::stringstream content;
        content << file.rdbuf();
        text = content.str();
    }
    try {
        g_script = json::parse(text);
    } catch (std::exception const& error) {
        std::cerr << "fake llama-server: bad script: " << error.what() << "\n";
        return false;
    }
    return g_script.is_object();
}

[[noreturn]] void die() {
    std::cout.flush();
    std::cerr.flush();
    if (int signal_number = script_value("kill_signal", 0)) {
        std::signal(signal_number, SIG_DFL);
        std::raise(signal_number);
    }
    std::_Exit(script_value("exit_status", 1));
}

bool authorised(httplib::Request const& request, httplib::Response& response) {
    char const* key = std::getenv("LLAMA_API_KEY");
    if (!key || !*key)
        return true;
    if (request.get_header_value("Authorization") == std::string("Bearer ") + key)
        return true;
    response.status = 401;
    response.set_content(R"({"error":{"code":401,"message":"Invalid API Key","type":"authentication_error"}})",
                         "application/json");
    return false;
}

// Written before the answer goes out: a client holding its answer finds the line.
void log_health(int status) {
    auto path = script_value<std::string>("health_log", "");
    if (path.empty())
        return;
    auto const now = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
    std::lock_guard lock(g_chat_mutex);
    std::ofstream(path, std::ios::app) << status << " " << now << "\n";
}

void handle_health(httplib::Request const&, httplib::Response& response) {
    while (script_value("health_hangs", false))
        std::this_thread::sleep_for(std::chrono::seconds(1));
    auto const gate = script_value<std::string>("loading_until_file", "");
    bool const loading = script_value("never_healthy", false) || script_value("exit_after_ms", -1) >= 0 ||
                         (!gate.empty() && !std::filesystem::exists(gate));
    response.status = loading ? 503 : 200;
    log_health(response.status);
    if (loading)
        response.set_content(R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})",
                             "application/json");
    else
        response.set_content(R"({"status":"ok"})", "application/json");
}

void handle_props(Options const& options, httplib::Request const& request, httplib::Response& response) {
    if (!authorised(request, response))
        return;
    json props = {{"default_generation_settings", {{"n_ctx", 4096}, {"model", options.model}}},
                  {"total_slots", 1},
                  {"model_path", options.model},
                  {"chat_template", "{{ messages }}"},
                  {"build_info", "b6110-fake"}};
    if (auto extra = g_script.find("props"); extra != g_script.end())
        props.merge_patch(*extra);
    response.set_content(props.dump(), "application/json");
}

json chunk(json delta, json finish_reason = nullptr) {
    return {{"id", "chatcmpl-fake"},
            {"object", "chat.completion.chunk"},
            {"model", "fake"},
            {"choices", json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish_reason}}})}};
}

// The default answer: the last user message echoed word by word.
json echo_answer(json const& body) {
    std::string last_user;
    for (auto const& message : body.value("messages", json::array()))
        if (message.value("role", "") == "user" && message.contains("content") && message["content"].is_string())
            last_user = message["content"].get<std::string>();
    json events = json::array();
    auto kwargs = body.value("chat_template_kwargs", json::object());
    if (kwargs.is_object() && kwargs.value("enable_thinking", false))
        events.push_back({{"reasoning", "Thinking about it."}});
    std::istringstream words("You said: " + last_user);
    std::string word;
    int count = 0;
    for (bool first = true; words >> word; first = false, ++count)
        events.push_back({{"content", first ? word : " " + word}});
    events.push_back({{"finish_reason", "stop"}});
    events.push_back({{"usage", {{"prompt_tokens", 5}, {"completion_tokens", count}, {"total_tokens", 5 + count}}}});
    return {{"events", events}, {"done", true}};
}

json next_answer(json const& body) {
    auto chat = g_script.find("chat");
    if (chat == g_script.end() || !chat->is_array() || chat->empty())
        return echo_answer(body);
    std::lock_guard lock(g_chat_mutex);
    auto index = std::min(g_chat_index++, chat->size() - 1);
    return (*chat)[index];
}

void log_request(httplib::Request const& request, json const& body) {
    auto path = script_value<std::string>("request_log", "");
    if (path.empty())
        return;
    std::lock_guard lock(g_chat_mutex);
    std::ofstream file(path, std::ios::app);
    json entry = {{"authorization", request.get_header_value("Authorization")}, {"body", body}};
    file << entry.dump() << "\n";
}

// The text of one event, or empty for events that only act.
std::string event_line(json const& event) {
    if (event.contains("content"))
        return "data: " + chunk({{"content", event["content"]}}).dump() + "\n\n";
    if (event.contains("reasoning"))
        return "data: " + chunk({{"reasoning_content", event["reasoning"]}}).dump() + "\n\n";
    if (event.contains("finish_reason"))
        return "data: " + chunk(json::object(), event["finish_reason"]).dump() + "\n\n";
    if (event.contains("usage")) {
        json usage_chunk = {{"id", "chatcmpl-fake"}, {"choices", json::array()}, {"usage", event["usage"]}};
        return "data: " + usage_chunk.dump() + "\n\n";
    }
    if (event.contains("error"))
        return "data: " + json{{"error", event["error"]}}.dump() + "\n\n";
    if (event.contains("data"))
        return "data: " + (event["data"].is_string() ? event["data"].get<std::string>() : event["data"].dump()) +
               "\n\n";
    if (event.contains("raw"))
        return event["raw"].get<std::string>() + "\n";
    return {};
}

void log_stream(std::string const& line) {
    auto path = script_value<std::string>("stream_log", "");
    if (path.empty())
        return;
    std::lock_guard lock(g_chat_mutex);
    std::ofstream(path, std::ios::app) << line << "\n";
}

bool stream_events(json const& answer, httplib::DataSink& sink) {
    std::size_t sent = 0;
    for (auto const& event : answer.value("events", json::array())) {
        if (event.contains("sleep_ms"))
            std::this_thread::sleep_for(std::chrono::milliseconds(event["sleep_ms"].get<int>()));
        if (event.contains("wait_for_file"))
            while (!std::filesystem::exists(event["wait_for_file"].get<std::string>()) && sink.is_writable())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (event.value("crash", false))
            die();
        if (event.value("stall", false)) {
            while (sink.is_writable())
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return false;
        }
        auto line = event_line(event);
        if (line.empty())
            continue;
        log_stream("sent " + std::to_string(sent + 1));
        if (!sink.is_writable() || !sink.write(line.data(), line.size())) {
            log_stream("closed after " + std::to_string(sent) + " events");
            return false;
        }
        ++sent;
    }
    if (answer.value("done", true)) {
        std::string done = "data: [DONE]\n\n";
        sink.write(done.data(), done.size());
    }
    sink.done();
    log_stream("finished");
    return true;
}

void handle_chat(httplib::Request const& request, httplib::Response& response) {
    if (!authorised(request, response))
        return;
    json body;
    try {
        body = json::parse(request.body);
    } catch (std::exception const&) {
        response.status = 400;
        response.set_content(R"({"error":{"code":400,"message":"invalid JSON body","type":"invalid_request_error"}})",
                             "application/json");
        return;
    }
    log_request(request, body);
    json answer = next_answer(body);
    int status = answer.value("status", 200);
    if (status != 200 || answer.contains("body")) {
        response.status = status;
        response.set_content(answer.value("body", std::string()), "application/json");
        return;
    }
    response.set_chunked_content_provider(
        "text/event-stream", [answer](std::size_t, httplib::DataSink& sink) { return stream_events(answer, sink); });
}

Options parse_options(int argc, char** argv) {
    Options options;
    for (int index = 1; index + 1 < argc; ++index) {
        std::string name = argv[index];
        if (name == "--model" || name == "-m")
            options.model = argv[++index];
        else if (name == "--host")
            options.host = argv[++index];
        else if (name == "--port")
            options.port = std::atoi(argv[++index]);
    }
    return options;
}

void print_lines(char const* name, std::ostream& stream) {
    for (auto const& line : g_script.value(name, json::array()))
        stream << line.get<std::string>() << "\n";
    stream.flush();
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (!load_script())
        return 1;
    std::string first = argc > 1 ? argv[1] : "";
    if (first == "--version") {
        std::cerr << script_value<std::string>("version_text",
                                               "version: 6110 (1a2b3c4d)\n"
                                               "built with cc (Debian 12.2.0-14) 12.2.0 for x86_64-linux-gnu\n");
        return script_value("version_exit", 0);
    }
    if (first == "--help" || first == "-h") {
        std::cout << script_value<std::string>("help_text", kDefaultHelp);
        return script_value("help_exit", 0);
    }
    if (first == "--list-devices") {
        std::cout << script_value<std::string>("devices_text", "Available devices:\n");
        return script_value("devices_exit", 0);
    }

    auto options = parse_options(argc, argv);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    if (script_value("ignore_sigterm", false))
        std::signal(SIGTERM, SIG_IGN);
    else
        sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    bool const quiet = script_value("quiet", false);
    if (!quiet)
        std::cerr << "build: 6110 (1a2b3c4d) with cc for x86_64-linux-gnu\n"
                  << "main: loading model '" << options.model << "'\n";
    print_lines("startup_output", std::cerr);
    print_lines("stdout_output", std::cout);
    if (auto path = script_value<std::string>("port_file", ""); !path.empty()) {
        std::ofstream(path + ".tmp") << options.port; // renamed, so a reader never sees it half written
        std::rename((path + ".tmp").c_str(), path.c_str());
    }
    // The scripted exit is timed only after every line is out, so a slow start never cuts them short.
    int const exit_after = script_value("exit_after_ms", -1);
    if (exit_after == 0)
        die();
    if (exit_after > 0)
        std::thread([exit_after] {
            std::this_thread::sleep_for(std::chrono::milliseconds(exit_after));
            die();
        }).detach();
    if (script_value("no_listen", false)) {
        int received = 0;
        sigwait(&stop_signals, &received);
        return 0;
    }

    httplib::Server server;
    server.Get("/health", handle_health);
    server.Get("/props", [&options](auto const& request, auto& response) { handle_props(options, request, response); });
    server.Post("/v1/chat/completions", handle_chat);
    std::thread([&server, stop_signals] {
        int received = 0;
        sigwait(&stop_signals, &received);
        server.stop();
    }).detach();
    if (!server.bind_to_port(options.host, options.port)) {
        std::cerr << "main: couldn't bind HTTP server socket, hostname: " << options.host << ", port: " << options.port
                  << "\n";
        return 1;
    }
    if (!quiet)
        std::cerr << "main: server is listening on http://" << options.host << ":" << options.port
                  << " - starting the main loop" << std::endl;
    server.listen_after_bind();
    if (!quiet)
        std::cerr << "main: exiting" << std::endl;
    return 0;
}
