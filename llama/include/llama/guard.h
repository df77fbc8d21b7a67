#pragma once
// The guard child's role: watches one server and kills it once the application process that started
// it is gone or its pid belongs to another process. Runs on the main thread of its own process.

#include <string>
#include <vector>

namespace quelvarn::llama {

// The arguments after "__quelvarn-backend-guard": parent pid, server pid, server start time.
// Returns the exit status: 2 after the usage line on wrong use, 0 when the watch ends.
int run_backend_guard(std::vector<std::string> const& args);

} // namespace quelvarn::llama
