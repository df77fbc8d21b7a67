#pragma once
// Free text made fit for the log or a support request. Pure apart from reading the environment
// (HOME, then USERPROFILE) on every call; any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace quelvarn::support {

inline constexpr std::size_t kSupportTextMaxScalars = 400;

// One short line: secrets masked (the folder agent's redactor, line by line), quoted parts become "…",
// tabs and line breaks blanks, trimmed, a leading home folder "~", cut to 400 scalar values followed
// by "…".
std::string clean_support_text(std::string_view text);

// "~" in place of a leading home folder (a plain byte-prefix comparison).
std::string shorten_home_path(std::string_view text);

} // namespace quelvarn::support
