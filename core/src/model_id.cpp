/*
 * Rejects a model id longer than kMaxModelIdBytes, naming the caller's `owner` in the error.
 */
#include <core/model_id.h>

#include <fmt/format.h>

namespace quelvarn::core {

Status check_model_id_length(std::string_view id, std::string_view owner) {
    // Counted in bytes, not characters, so multibyte UTF-8 text reaches the limit sooner.
    if (id.size() <= kMaxModelIdBytes)
        return {};
    return fail(CoreError::invalid_input(
        fmt::format("{} may have at most {} bytes, and this one has {}", owner, kMaxModelIdBytes, id.size())));
}

} // namespace quelvarn::core
