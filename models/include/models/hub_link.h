#pragma once
// Reading a model-hub file link as the hub's web page shows it ("{hub}/{owner}/{repo}/blob/{revision}/{path}"
// or ".../resolve/..."). Pure; any thread.

#include <string>
#include <string_view>

#include <core/error.h>

namespace quelvarn::models {

// The refusals the page words for the user; each is the whole text of an InvalidInput failure.
namespace link_problem {
inline constexpr std::string_view kNotHuggingface = "models.link.problem.not_huggingface";
inline constexpr std::string_view kNotAFile = "models.link.problem.not_a_file";
inline constexpr std::string_view kNotGguf = "models.link.problem.not_gguf";
inline constexpr std::string_view kPrivate = "models.link.problem.private";
inline constexpr std::string_view kGated = "models.link.problem.gated";
inline constexpr std::string_view kMissing = "models.link.problem.missing";
} // namespace link_problem

inline constexpr std::size_t kLinkSegmentLimit = 128;

struct HubLink {
    std::string owner;
    std::string repo;
    std::string revision; // a branch, a tag or a commit, as the link names it
    std::string path;     // from the repository's top, segments joined by "/"
    bool operator==(HubLink const&) const = default;
};

// The link's parts, or the first link problem in this order: trimmed (Unicode white space), the prefix
// "{hub_base}/" compared byte for byte, query and fragment dropped, split at every "/" keeping empty
// segments, at least five segments with "resolve" or "blob" third, every segment but the third 1 to 128
// bytes of [A-Za-z0-9._-] and neither "." nor "..", and a path ending in ".gguf" in ASCII lower case.
[[nodiscard]] core::Result<HubLink> read_hub_link(std::string_view hub_base, std::string_view text);

// "{hub_base}/{owner}/{repo}/resolve/{revision}/{path}".
std::string hub_file_url(std::string_view hub_base, HubLink const& link);

} // namespace quelvarn::models
