// Stands in for the application executable in the llama tests:
//   llama_test_host __quelvarn-backend-guard <parent pid> <server pid> <start time>
//   llama_test_host own <records folder> <server program> <model path>
// "own" starts one server with this program as its guard, prints "<server pid> <port>" and waits to be killed.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <llama/guard.h>
#include <llama/ownership.h>
#include <llama/server.h>
#include <platform/current_exe.h>

using namespace quelvarn;

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "__quelvarn-backend-guard")
        return llama::run_backend_guard({args.begin() + 1, args.end()});
    if (args.size() == 4 && args[0] == "own") {
        llama::remember_backend_paths(std::filesystem::path(args[1]), platform::current_executable().value());
        llama::ServerStart start;
        start.program = {args[2], "llama.cpp test"};
        start.capabilities = llama::BackendCapabilities::accept_everything();
        start.model_path = args[3];
        start.model_id = "test-model";
        start.plan.context_length = 512;
        auto server = llama::start_server(start);
        if (!server) {
            std::fprintf(stderr, "%s\n", server.error().display().c_str());
            return 1;
        }
        std::printf("%u %u\n", server->pid(), server->port());
        std::fflush(stdout);
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(60));
    }
    std::fputs("usage: llama_test_host __quelvarn-backend-guard … | own <records> <program> <model>\n", stderr);
    return 2;
}
