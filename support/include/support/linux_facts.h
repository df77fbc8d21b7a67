#pragma once
// What the diagnostics report says about the Linux system under the program; none of it names a user,
// a folder or a file. Reads small files and the environment; any thread.

#include <filesystem>
#include <string>

namespace quelvarn::support {

struct LinuxFacts {
    std::string distribution; // PRETTY_NAME of os-release, else "unknown"
    std::string kernel;       // the uname release, else "unknown"
    std::string session;      // XDG_SESSION_TYPE, else "unknown"
    std::string sound_server; // "PipeWire", "PulseAudio" or "none found"
    std::string webkit;       // the installed WebKitGTK 4.1's version, else "not installed"
    std::string container;    // the cgroup's memory and CPU limits, else "no limit"
};

// Where the facts are read: files below `root` ("/" in the program), XDG_SESSION_TYPE and the sockets
// in XDG_RUNTIME_DIR from the environment. The WebKitGTK library is loaded for its version call only;
// GTK is never started.
LinuxFacts measure_linux_facts(std::filesystem::path const& root = "/");

} // namespace quelvarn::support
