#pragma once
// The diagnostics report over the services of the window or the command line. Blocks on files, the
// database lock and the plug-in folder; any thread.

#include <string>

#include <desktop/services.h>

namespace quelvarn::desktop {

// support::build_diagnostics_report over these services, with the Linux facts measured now.
std::string diagnostics_report_for(Services const& services);

} // namespace quelvarn::desktop
