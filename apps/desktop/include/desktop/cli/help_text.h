#pragma once
// The command line's fixed texts.

#include <string>

namespace quelvarn::desktop::cli {

// The whole help text, ending with a line feed; it names the host the update check asks.
std::string help_text();

// "quelvarn-desktop {version}".
std::string version_text();

} // namespace quelvarn::desktop::cli
