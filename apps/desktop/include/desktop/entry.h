#pragma once
// The process entry: settles the role from the arguments and runs it.

#include <span>
#include <string>

namespace quelvarn::desktop {

enum class ProcessRole { PdfWorker, Guard, CommandLine, Window };

// The role that the arguments after the program name select; they are the system's bytes, so an
// argument that is not valid UTF-8 never equals a mode word.
ProcessRole select_role(std::span<std::string const> arguments);

// Returns the process's exit status.
int run(int argc, char** argv);

} // namespace quelvarn::desktop
