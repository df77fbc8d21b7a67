/*
 * Parses a pasted hub link of the form base/owner/repo/resolve-or-blob/revision/path into a
 * HubLink, and builds the matching resolve URL back from one. read_hub_link trims the text, drops
 * any query or fragment, and splits on slashes keeping empty segments, so a doubled or trailing
 * slash fails the segment rule; each refusal carries a link_problem key naming why.
 */
#include <models/hub_link.h>

#include <vector>

#include <fmt/format.h>

#include <core/text.h>

namespace quelvarn::models {

namespace {

core::Result<HubLink> refuse(std::string_view key) {
    return core::fail(core::CoreError::invalid_input(std::string(key)));
}

// Segments are 1 to kLinkSegmentLimit characters of ASCII letters, digits, '-', '.' and '_', and
// never "." or "..".
bool passes_segment_rule(std::string_view segment) {
    if (segment.empty() || segment.size() > kLinkSegmentLimit || segment == "." || segment == "..")
        return false;
    for (char c : segment) {
        bool const allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                             c == '.' || c == '_';
        if (!allowed)
            return false;
    }
    return true;
}

std::vector<std::string_view> split_keeping_empty(std::string_view text) {
    std::vector<std::string_view> segments;
    for (;;) {
        auto slash = text.find('/');
        segments.push_back(text.substr(0, slash));
        if (slash == std::string_view::npos)
            return segments;
        text.remove_prefix(slash + 1);
    }
}

} // namespace

core::Result<HubLink> read_hub_link(std::string_view hub_base, std::string_view text) {
    auto link_text = core::trim_white_space(text);
    auto const prefix = std::string(hub_base) + "/";
    if (!link_text.starts_with(prefix))
        return refuse(link_problem::kNotHuggingface);
    auto rest = link_text.substr(prefix.size());
    rest = rest.substr(0, rest.find_first_of("?#"));
    auto const segments = split_keeping_empty(rest);
    // Five segments at least: owner, repo, "resolve" or "blob", revision, then one or more path
    // segments; e.g. "o/r/blob/main/a/b.gguf" gives path "a/b.gguf".
    if (segments.size() < 5 || (segments[2] != "resolve" && segments[2] != "blob"))
        return refuse(link_problem::kNotAFile);
    // Index 2 was already matched against "resolve" and "blob".
    for (std::size_t index = 0; index < segments.size(); ++index)
        if (index != 2 && !passes_segment_rule(segments[index]))
            return refuse(link_problem::kNotAFile);
    HubLink link{std::string(segments[0]), std::string(segments[1]), std::string(segments[3]), {}};
    for (std::size_t index = 4; index < segments.size(); ++index) {
        if (index > 4)
            link.path += '/';
        link.path += segments[index];
    }
    // The extension test ignores case, so "Model.GGUF" passes.
    if (!core::ascii_lower(link.path).ends_with(".gguf"))
        return refuse(link_problem::kNotGguf);
    return link;
}

// Always builds the resolve form, even for a link that was given as blob.
std::string hub_file_url(std::string_view hub_base, HubLink const& link) {
    return fmt::format("{}/{}/{}/resolve/{}/{}", hub_base, link.owner, link.repo, link.revision, link.path);
}

} // namespace quelvarn::models
