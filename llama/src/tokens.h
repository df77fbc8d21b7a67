#pragma once
// Splitting program output into words at Unicode white space (and extra ASCII separators).

#include <string_view>
#include <vector>

namespace quelvarn::llama {

// Non-empty pieces between separators; a byte that is not valid UTF-8 counts as a non-separator.
std::vector<std::string_view> split_tokens(std::string_view utf8, std::string_view extra_separators = {});

} // namespace quelvarn::llama
