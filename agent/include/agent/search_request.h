#pragma once
// What one folder search looks for.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quelvarn::agent {

struct SearchRequest {
    std::optional<std::int64_t> modified_after;  // Unix seconds, inclusive
    std::optional<std::int64_t> modified_before; // Unix seconds, inclusive
    std::string name;                            // part of the file name, compared in lower case; "" = any
    std::vector<std::string> extensions;         // lower-case, without the dot; empty = any
    std::string content;                         // part of a line; "" = no content condition
    bool case_sensitive = false;
};

} // namespace quelvarn::agent
