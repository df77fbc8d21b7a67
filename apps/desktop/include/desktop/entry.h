#pragma once
// The process entry: settles the role from the arguments and runs it.

namespace quelvarn::desktop {

// Returns the process's exit status.
int run(int argc, char** argv);

} // namespace quelvarn::desktop
