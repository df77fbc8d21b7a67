#pragma once
// Reads a child's standard output to its end on the caller's thread, so a child printing a large
// reply never blocks on a full pipe, and the caller learns the moment the output ends instead of
// polling for it. A deadline bounds the wait, also when something else keeps the pipe open.

#include <chrono>
#include <cstddef>
#include <string>

#include <core/fd.h>

namespace quelvarn::documents {

// Reads `pipe` until its end, a read error, `cap` bytes or `deadline`, then closes it (a child
// still writing then fails its write).
std::string read_child_output(core::UniqueFd pipe, std::size_t cap, std::chrono::steady_clock::time_point deadline);

} // namespace quelvarn::documents
