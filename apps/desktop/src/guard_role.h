#pragma once
// The hidden guard child that watches an inference server; its loop lives with the server code.

#include <string>
#include <vector>

namespace quelvarn::desktop {

// The arguments after the role word, as text. Returns the exit status.
int run_guard_role(std::vector<std::string> const& args);

} // namespace quelvarn::desktop
