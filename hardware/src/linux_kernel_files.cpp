/*
 * Maps absolute kernel paths below the configured root and reads them as whole files, trimmed
 * single-value attributes or sorted folder listings. Each reader returns empty on failure.
 */
#include <algorithm>
#include <system_error>

#include <core/fd.h>
#include <core/text.h>

#include "linux_sources.h"
#include "number_text.h"

namespace quelvarn::hardware::linux_layer {

namespace {

// Leading slashes are stripped because appending an absolute path with / would discard root. For
// example, root /tmp/fx and /proc/meminfo give /tmp/fx/proc/meminfo.
fs::path below_root(fs::path const& root, std::string_view absolute) {
    auto relative = absolute;
    while (!relative.empty() && relative.front() == '/')
        relative.remove_prefix(1);
    return root / relative;
}

} // namespace

std::optional<std::string> read_kernel_file(fs::path const& root, std::string_view absolute) {
    auto content = core::read_file(below_root(root, absolute));
    if (!content)
        return std::nullopt;
    return std::move(*content);
}

// Takes a full path as given, without mapping it below root, and trims surrounding whitespace such
// as the trailing newline.
std::optional<std::string> read_attribute(fs::path const& path) {
    auto content = core::read_file(path);
    if (!content)
        return std::nullopt;
    return std::string(trim_text(*content));
}

std::vector<fs::path> list_kernel_folder(fs::path const& root, std::string_view absolute) {
    std::vector<fs::path> entries;
    std::error_code error;
    fs::directory_iterator it(below_root(root, absolute), error);
    if (error)
        return entries;
    // An error during iteration ends the loop but keeps the entries already read.
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error)
            break;
        entries.push_back(it->path());
    }
    // Sorted so that listings come back in path order whatever order the directory yields.
    std::sort(entries.begin(), entries.end());
    return entries;
}

} // namespace quelvarn::hardware::linux_layer
