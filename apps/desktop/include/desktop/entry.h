#pragma once
// The process entry: settles the role from the arguments and runs it.

#include <functional>
#include <span>
#include <string>

#include <platform/app_context.h>

namespace quelvarn::desktop {

enum class ProcessRole { PdfWorker, Guard, CommandLine, Window };

// The role that the arguments after the program name select; they are the system's bytes, so an
// argument that is not valid UTF-8 never equals a mode word.
ProcessRole select_role(std::span<std::string const> arguments);

struct EntryOptions {
    // The window's application context with the embedded page; supplied by the executable so that
    // the library (and its tests) need no page build.
    std::function<platform::AppContext()> page_context;
};

// Returns the process's exit status.
int run(int argc, char** argv, EntryOptions const& options = {});

} // namespace quelvarn::desktop
