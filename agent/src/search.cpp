/*
 * Searches every granted folder for files by name, extension, modification time and content.
 * search_grants checks the grant generation, then hands each grant in a snapshot to one
 * FolderWalk. walk_root lists folders depth-first from an explicit stack, list pushes subfolders
 * and passes files to consider_file, and consider_file filters them and records hits. Counters,
 * hits, the listing buffer and the /proc descriptor belong to the walk, so limits apply to the
 * whole search rather than to each grant. check runs before each folder and each entry, and its
 * first stop reason ends the search.
 */
#include <agent/search.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <core/text.h>

#include "folder_listing.h"
#include "jail_fs.h"
#include "line_matcher.h"

namespace quelvarn::agent {

namespace {

using Clock = std::chrono::steady_clock;

// A folder found by a listing and waiting on the stack to be opened and listed.
struct PendingFolder {
    // The folder that holds this one, kept open while a folder below it waits: in a depth-first walk
    // those are the folders on the path to the current one, so few descriptors are open at once.
    // Reaching each folder from its parent's descriptor, not by path, keeps a folder swapped for a link
    // from being entered. Null for the root.
    std::shared_ptr<core::UniqueFd const> parent;
    std::string name;
    // 0 for the root and one more per level; a folder whose depth reaches max_depth is listed, but
    // its subfolders are not pushed.
    std::uint64_t depth = 0;
    std::string relative_text; // "" for the root, else "a/b/"
    // A component fails the jail's name checks: files below are counted but never read.
    bool refused = false;
};

bool is_noisy(std::string_view name) {
    return std::ranges::find(NOISY_FOLDER_NAMES, name) != NOISY_FOLDER_NAMES.end();
}

// A name that is not valid UTF-8 is shown lossily, so the shown text can differ from the raw bytes
// used to open it.
std::string name_text(char const* name) {
    std::string_view raw(name);
    return core::is_valid_utf8(raw) ? std::string(raw) : core::lossy_utf8(raw);
}

class FolderWalk {
public:
    FolderWalk(GrantRegistry const& registry, std::uint64_t expected_generation, SearchRequest const& request,
               SearchLimits const& limits, CancelTest const& cancel, Clock::time_point start)
        : m_registry(registry)
        , m_expected_generation(expected_generation)
        , m_request(request)
        , m_limits(limits)
        , m_cancel(cancel)
        , m_start(start)
        , m_matcher(request)
        , m_lowered_name(core::to_lower_full(request.name)) {}

    std::optional<SearchStopReason> walk_root(GrantRoot const& grant);
    std::vector<SearchHit> take_hits() { return std::move(m_hits); }
    SearchCounters const& counters() const { return m_counters; }

private:
    std::optional<SearchStopReason> check() const {
        return should_stop(m_registry, m_expected_generation, m_cancel, m_start, m_limits.time_limit_ms, m_counters,
                           m_limits);
    }
    std::optional<SearchStopReason> list(GrantRoot const& grant, PendingFolder const& folder,
                                         std::shared_ptr<core::UniqueFd const> const& fd,
                                         std::vector<PendingFolder>& stack);
    void consider_file(GrantRoot const& grant, PendingFolder const& folder, int folder_fd, char const* name,
                       struct stat const* listed);

    GrantRegistry const& m_registry;
    std::uint64_t m_expected_generation;
    SearchRequest const& m_request;
    SearchLimits const& m_limits;
    CancelTest const& m_cancel;
    Clock::time_point m_start;
    detail::LineMatcher m_matcher;
    std::string m_lowered_name;
    // /proc/self/fd, opened once per search: files are reopened from their path handles through it.
    core::UniqueFd m_proc_fds = detail::open_proc_fd_folder();
    detail::FolderListing m_listing;
    SearchCounters m_counters;
    std::vector<SearchHit> m_hits;
};

std::optional<SearchStopReason> FolderWalk::walk_root(GrantRoot const& grant) {
    static std::filesystem::path const unshown;
    if (auto reason = check())
        return reason;
    auto root = detail::open_grant_root(grant.root, detail::FolderAccess::Listable);
    // A root that cannot be opened is skipped without a stop reason, and the next grant is walked.
    if (!root)
        return std::nullopt;
    std::vector<PendingFolder> stack;
    // The root is listed with a default PendingFolder: depth 0, no relative text, not refused.
    if (auto reason = list(grant, {}, std::make_shared<core::UniqueFd const>(std::move(*root)), stack))
        return reason;
    while (!stack.empty()) {
        // Taking the folder pushed last first is what makes the walk depth-first.
        auto folder = std::move(stack.back());
        stack.pop_back();
        if (auto reason = check())
            return reason;
        auto fd = detail::open_listable_child(folder.parent->get(), folder.name.c_str(), unshown);
        // Dropping this reference closes the parent's descriptor as soon as no waiting sibling
        // still holds it.
        folder.parent.reset();
        // A child that cannot be opened as a listable folder is skipped rather than treated as a
        // stop.
        if (!fd)
            continue;
        if (auto reason = list(grant, folder, std::make_shared<core::UniqueFd const>(std::move(*fd)), stack))
            return reason;
    }
    return std::nullopt;
}

std::optional<SearchStopReason> FolderWalk::list(GrantRoot const& grant, PendingFolder const& folder,
                                                 std::shared_ptr<core::UniqueFd const> const& fd,
                                                 std::vector<PendingFolder>& stack) {
    // The same shared descriptor is stored in every subfolder pushed from this listing, which
    // keeps it open until the last of them is opened.
    int const folder_fd = fd->get();
    m_listing.start(folder_fd);
    while (auto entry = m_listing.next()) {
        // Checked per entry, so a limit or a cancellation stops the walk inside a large folder.
        if (auto reason = check())
            return reason;
        // The listing's own type spares a status call for every entry: a file's status is read later,
        // from the very handle that reads it, and a folder's open refuses anything but a folder.
        std::string_view name(entry->name);
        bool folder_entry = entry->type == DT_DIR;
        struct stat status {};
        // A status is read only when the listing gives no type, and it is read without following a
        // link; it is kept and passed on so that the file is not stated twice.
        if (entry->type == DT_UNKNOWN) {
            if (::fstatat(folder_fd, entry->name, &status, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            folder_entry = S_ISDIR(status.st_mode);
            if (!folder_entry && !S_ISREG(status.st_mode))
                continue;
        } else if (!folder_entry && entry->type != DT_REG) {
            continue;
        }
        if (folder_entry) {
            // Noisy names are skipped unless include_noisy is set. With max_depth 1, the root's
            // subfolders are pushed at depth 1 and listed, but nothing below them is pushed.
            if ((!m_limits.include_noisy && is_noisy(name)) || folder.depth >= m_limits.max_depth)
                continue;
            // The raw name is kept for opening and the lossy text for the shown path; once any
            // component is refused, every folder below it stays refused.
            stack.push_back({fd, std::string(name), folder.depth + 1,
                             folder.relative_text + name_text(entry->name) + "/",
                             folder.refused || is_refused_component(name)});
            continue;
        }
        // Counted before any filter, so files that fail the name or extension filter still count
        // toward max_files.
        ++m_counters.files_examined;
        consider_file(grant, folder, folder_fd, entry->name, entry->type == DT_UNKNOWN ? &status : nullptr);
    }
    return std::nullopt;
}

// `listed` is the entry's status when the listing already read it. The name becomes text, and the
// hit its strings, only when a filter or a hit needs them: most files searched by content are not hits.
void FolderWalk::consider_file(GrantRoot const& grant, PendingFolder const& folder, int folder_fd, char const* name,
                               struct stat const* listed) {
    std::optional<std::string> text;
    auto name_as_text = [&]() -> std::string const& {
        if (!text)
            text = name_text(name);
        return *text;
    };
    // A case-insensitive substring test: both sides are lowered with to_lower_full, so a request
    // name of "Read" matches "README.md".
    if (!m_request.name.empty() && core::to_lower_full(name_as_text()).find(m_lowered_name) == std::string::npos)
        return;
    // file_extension lowers ASCII letters and the comparison is exact, so only lowercase request
    // extensions can match.
    if (!m_request.extensions.empty() && !has_extension(file_extension(name_as_text()), m_request.extensions))
        return;

    struct stat status {};
    core::UniqueFd file;
    // Without a content term no file is opened: the status comes from the listing or from a
    // no-follow fstatat, and refused components do not matter.
    if (m_request.content.empty()) {
        if (listed)
            status = *listed;
        else if (::fstatat(folder_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode))
            return;
    } else {
        // Files that lie under a refused component, or whose own name is refused, are never opened
        // for reading.
        if (folder.refused || is_refused_component(name))
            return;
        static std::filesystem::path const unshown;
        std::optional<FileIdentity> expected;
        // The listing's status, when it was read, is passed as the identity the opened file is
        // expected to have.
        if (listed)
            expected = detail::identity_of(*listed);
        auto opened = detail::open_ordinary_at(folder_fd, name, unshown, expected ? &*expected : nullptr, &status,
                                               m_proc_fds.get());
        if (!opened)
            return;
        file = std::move(*opened);
    }
    std::optional<std::int64_t> modified_at;
    // A time before the epoch counts as unknown, and an unknown time fails either modified bound.
    if (status.st_mtim.tv_sec >= 0)
        modified_at = status.st_mtim.tv_sec;
    // Both bounds are inclusive, so a time equal to modified_after or modified_before passes.
    if (m_request.modified_after && (!modified_at || *modified_at < *m_request.modified_after))
        return;
    if (m_request.modified_before && (!modified_at || *modified_at > *m_request.modified_before))
        return;
    auto const size = static_cast<std::uint64_t>(status.st_size);
    std::vector<LineMatch> lines;
    // Valid only on a content search; name-only hits keep an empty line list.
    if (file.valid()) {
        // An oversized file is skipped before any of it is read, so it adds nothing to bytes_read.
        if (size > m_limits.max_file_bytes)
            return;
        auto matched = m_matcher.match(file.get(), m_limits.max_total_bytes, m_counters, m_cancel, size);
        // No result, or no matching line, means the file is not a hit.
        if (!matched || matched->empty())
            return;
        lines = std::move(*matched);
    }
    auto const& shown = name_as_text();
    // The hit's path is the folder's relative text followed by the name, such as "a/b/notes.txt".
    m_hits.push_back({modified_at, grant.grant_id, folder.relative_text + shown, shown, file_extension(shown),
                      std::move(lines), size});
    // Updated after each hit so that the next check sees the result limit.
    m_counters.hits = m_hits.size();
}

std::uint64_t millis_since(Clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

} // namespace

// Limits are clamped first; if the generation has already changed, AccessRevoked is returned
// without walking anything.
SearchOutcome search_grants(GrantRegistry const& registry, std::uint64_t expected_generation,
                            SearchRequest const& request, SearchLimits const& limits, CancelTest const& cancel) {
    auto const clamped = clamp_limits(limits);
    auto const start = Clock::now();
    SearchOutcome outcome;
    if (registry.generation() != expected_generation) {
        outcome.stopped_because = SearchStopReason::AccessRevoked;
        outcome.millis = millis_since(start);
        return outcome;
    }
    FolderWalk walk(registry, expected_generation, request, clamped, cancel, start);
    // Grants are walked in snapshot order, and the first stop reason ends the whole search; hits
    // found up to that point are still returned.
    for (auto const& grant : grant_snapshot_with_ids(registry)) {
        if (auto reason = walk.walk_root(grant)) {
            outcome.stopped_because = *reason;
            break;
        }
    }
    outcome.hits = walk.take_hits();
    outcome.files_examined = walk.counters().files_examined;
    outcome.bytes_read = walk.counters().bytes_read;
    outcome.millis = millis_since(start);
    return outcome;
}

// Builds a fresh matcher for each call and passes it no file size.
std::optional<std::vector<LineMatch>> match_file(int fd, SearchRequest const& request, std::uint64_t max_total_bytes,
                                                 SearchCounters& counters, CancelTest const& cancel) {
    return detail::LineMatcher(request).match(fd, max_total_bytes, counters, cancel);
}

} // namespace quelvarn::agent
