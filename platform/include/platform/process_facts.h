#pragma once
// Facts about processes from /proc: this one's arguments, and others'. A process is identified by its pid together with
// its start time, so a pid reused by a later process is never taken for the old one; a zombie counts as gone. Any
// thread may call these; none blocks for long.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace quelvarn::platform {

struct ProcessIdentity {
    std::uint64_t start_time = 0;                    // whole seconds since 1970
    std::optional<std::filesystem::path> executable; // absent when the system does not tell us
};

// Makes sure descriptors 0, 1 and 2 are open, so that no file opened later (the log, the database) takes a
// standard stream's number and receives what was meant for the terminal. A closed one gets /dev/null the
// other way round (standard input write-only, the two outputs read-only): reading or writing it still
// fails with EBADF as on the closed descriptor, so the program reports the stream as it found it. Call
// once, first thing at the process entry, before any thread or file exists.
void ensure_standard_descriptors_open();

// This process's arguments as the system holds them now (/proc/self/cmdline); empty when unreadable.
std::vector<std::string> process_arguments();

// None when no live (non-zombie) process has this pid.
std::optional<ProcessIdentity> process_identity(std::uint64_t pid);
bool process_alive(std::uint64_t pid);
// SIGKILL to a live process; true when the signal was delivered.
bool kill_process(std::uint64_t pid);
// Resident memory in bytes; none when the process does not exist.
std::optional<std::uint64_t> process_resident_bytes(std::uint64_t pid);

} // namespace quelvarn::platform
