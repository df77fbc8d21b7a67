// A stand-in for whisper-cli, steered by the "model" file it is given:
//   first line: the mode
//     answer        a transcript with a blank line, a [BLANK_AUDIO] marker and padded lines; exit 0
//     brackets      only bracketed marker lines; exit 0
//     fail          the "stderr" lines on standard error, then exit with "status" (default 3)
//     silent_fail   exit 1 without a word
//     hang          waits until killed
//     ignore_term   ignores SIGTERM, then waits until killed
//     flood         1 MiB of marker lines on standard output and 1 MiB on standard error, then an answer
//     invalid_utf8  a transcript that is not UTF-8; exit 0
//   (any other first line: answer)
//   further lines: "status N", "stderr TEXT" (kept in order), "log PATH" (the arguments are appended
//   there, one per line, before anything else happens), "ready PATH" (hang and ignore_term create the
//   file once they wait)
// `--version` prints the version on standard output, or where QUELVARN_FAKE_WHISPER_VERSION says:
// "stderr" or "none".
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct Script {
    std::string mode = "answer";
    int status = 3;
    std::vector<std::string> error_lines;
    std::string log;
    std::string ready;
};

Script read_script(std::string const& path) {
    Script script;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    if (!std::getline(in, line))
        return script;
    script.mode = line;
    while (std::getline(in, line)) {
        if (line.rfind("status ", 0) == 0)
            script.status = std::atoi(line.c_str() + 7);
        else if (line.rfind("stderr ", 0) == 0)
            script.error_lines.push_back(line.substr(7));
        else if (line == "stderr")
            script.error_lines.emplace_back();
        else if (line.rfind("log ", 0) == 0)
            script.log = line.substr(4);
        else if (line.rfind("ready ", 0) == 0)
            script.ready = line.substr(6);
    }
    return script;
}

void write_all(int fd, std::string const& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        auto written = ::write(fd, text.data() + done, text.size() - done);
        if (written <= 0)
            return;
        done += static_cast<std::size_t>(written);
    }
}

[[noreturn]] void wait_forever(std::string const& ready) {
    if (!ready.empty())
        std::ofstream(ready).close();
    for (;;)
        ::pause();
}

int print_version() {
    char const* where = std::getenv("QUELVARN_FAKE_WHISPER_VERSION");
    std::string text = "usage: whatever\n  Whisper.cpp version 1.9.1 (fake)  \n";
    if (where && std::strcmp(where, "none") == 0)
        return 0;
    write_all(where && std::strcmp(where, "stderr") == 0 ? 2 : 1, text);
    return 0;
}

constexpr char const* kAnswer = "\n[BLANK_AUDIO]\n   Hello there.  \n How are you?\n";

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "--version")
        return print_version();
    std::string model;
    for (std::size_t index = 0; index + 1 < args.size(); ++index)
        if (args[index] == "--model")
            model = args[index + 1];
    Script script = read_script(model);
    if (!script.log.empty()) {
        std::ofstream log(script.log, std::ios::app);
        for (auto const& arg : args)
            log << arg << '\n';
    }

    if (script.mode == "brackets") {
        write_all(1, "[BLANK_AUDIO]\n [MUSIC] \n");
    } else if (script.mode == "fail") {
        std::string text;
        for (auto const& line : script.error_lines)
            text += line + "\n";
        write_all(2, text);
        return script.status;
    } else if (script.mode == "silent_fail") {
        return 1;
    } else if (script.mode == "hang") {
        wait_forever(script.ready);
    } else if (script.mode == "ignore_term") {
        std::signal(SIGTERM, SIG_IGN);
        wait_forever(script.ready);
    } else if (script.mode == "flood") {
        std::string markers;
        while (markers.size() < 1024 * 1024)
            markers += "[BLANK_AUDIO]\n";
        std::string noise(1024 * 1024, 'e');
        noise += "\n";
        write_all(2, noise);
        write_all(1, markers);
        write_all(1, kAnswer);
    } else if (script.mode == "invalid_utf8") {
        write_all(1, "Hello \xff there\n");
    } else {
        write_all(1, kAnswer);
    }
    return 0;
}
