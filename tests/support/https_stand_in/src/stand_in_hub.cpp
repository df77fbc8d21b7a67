/*
 * Imitates a model hub on top of HttpsStandIn. publish turns a file list into a commit id and
 * registers fixed answers: revision JSON, one tree listing per folder and file bytes at resolve
 * addresses, each under both "main" and the commit. m_repos holds each repository's files, options
 * and commit under m_mutex, and every change re-serves the whole repository through serve_repo.
 * Paths are only ever added, so an older commit's addresses keep answering. Route faults are set
 * on the paths that exist at that moment, so they must follow publish.
 */
#include <test_support/stand_in_hub.h>

#include <set>

#include <fmt/format.h>

#include <core/json.h>
#include <test_support/digest.h>

namespace quelvarn::test {

namespace {

// "a/b/c.bin" gives "a/b"; "c.bin" gives "", the top folder.
std::string folder_of(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

// Every folder that holds a file, with the top folder "" and the folders between.
template <typename Files> std::set<std::string> folders_of(Files const& files) {
    std::set<std::string> folders{""};
    for (auto const& file : files) {
        auto folder = folder_of(file.path);
        while (folders.insert(folder).second)
            folder = folder_of(folder);
    }
    return folders;
}

// ASCII letters only; other bytes stay as they are.
std::string upper(std::string text) {
    for (auto& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// siblings is always empty, so clients find files through the tree listings. sha defaults to the
// commit; gated is JSON text parsed as it stands.
core::OrderedJson revision_answer(std::string const& owner, std::string const& repo, std::string const& commit,
                                  HubRepoOptions const& options) {
    core::OrderedJson json = core::OrderedJson::object();
    json["_id"] = "stand-in";
    json["id"] = owner + "/" + repo;
    json["private"] = options.is_private;
    if (options.disabled)
        json["disabled"] = true;
    json["gated"] = options.gated ? core::OrderedJson::parse(*options.gated) : core::OrderedJson(false);
    json["sha"] = options.sha.value_or(commit);
    if (options.license)
        json["cardData"] = core::OrderedJson{{"license", *options.license}};
    json["siblings"] = core::OrderedJson::array();
    return json;
}

// options.size lets the listed LFS size differ from the bytes actually served.
core::OrderedJson file_entry(std::string const& path, std::uint64_t size, std::string const& sha256,
                             HubFileOptions const& options) {
    core::OrderedJson entry = core::OrderedJson::object();
    entry["type"] = "file";
    entry["oid"] = sha256_hex(path).substr(0, 40); // stands for the git blob id
    entry["size"] = size;
    entry["path"] = path;
    if (options.lfs) {
        auto oid = options.oid.value_or(sha256);
        if (options.oid_in_capitals)
            oid = upper(oid);
        std::uint64_t const listed_size = options.size.value_or(size);
        entry["lfs"] = core::OrderedJson{{"oid", oid}, {"size", listed_size}, {"pointerSize", 134}};
    }
    return entry;
}

} // namespace

core::Result<std::unique_ptr<StandInHub>> StandInHub::start() {
    std::unique_ptr<StandInHub> hub(new StandInHub());
    hub->m_server = TRY(HttpsStandIn::start());
    return hub;
}

// For example ("o", "r", "main") gives "/api/models/o/r/revision/main".
std::string StandInHub::revision_path(std::string_view owner, std::string_view repo, std::string_view revision) {
    return fmt::format("/api/models/{}/{}/revision/{}", owner, repo, revision);
}

std::string StandInHub::tree_path(std::string_view owner, std::string_view repo, std::string_view sha,
                                  std::string_view folder) {
    auto path = fmt::format("/api/models/{}/{}/tree/{}", owner, repo, sha);
    // The top folder "" gets no trailing segment.
    if (!folder.empty())
        path += fmt::format("/{}", folder);
    return path;
}

std::string StandInHub::resolve_path(std::string_view owner, std::string_view repo, std::string_view revision,
                                     std::string_view path) {
    // The path keeps its slashes: ("o", "r", "main", "a/b.bin") gives "/o/r/resolve/main/a/b.bin".
    return fmt::format("/{}/{}/resolve/{}/{}", owner, repo, revision, path);
}

// Replaces the repository's whole file list but keeps its repo and file options. File sources are
// only sized and hashed here, then streamed from disk per request; a failed hash leaves the digest
// empty.
std::string StandInHub::publish(std::string const& owner, std::string const& repo, std::vector<HubRepoFile> files) {
    // Digests first, outside the lock: a file on disk may be gigabytes long.
    std::vector<PublishedFile> published_files;
    for (auto& file : files) {
        PublishedFile entry{std::move(file.path), nullptr, std::move(file.source), 0, {}};
        if (entry.source) {
            std::error_code error;
            entry.size = std::filesystem::file_size(*entry.source, error);
            entry.sha256 = sha256_file_hex(*entry.source).value_or("");
        } else {
            entry.size = file.bytes.size();
            entry.sha256 = sha256_hex(file.bytes);
            entry.bytes = std::make_shared<std::string const>(std::move(file.bytes));
        }
        published_files.push_back(std::move(entry));
    }
    std::lock_guard lock(m_mutex);
    auto& published = m_repos[{owner, repo}];
    published.files = std::move(published_files);
    // The counter is shared by all repositories, so each publish yields a distinct 40-hex commit.
    published.commit = sha256_hex(fmt::format("{}/{}#{}", owner, repo, ++m_commits)).substr(0, 40);
    serve_repo(owner, repo, published);
    return published.commit;
}

// The address must start with base_url and a slash. From ".../o/r/resolve/main/d/f.bin" the four
// segments are o, r, resolve and main, and "d/f.bin" is the file. The revision is dropped: the
// repository becomes a new commit holding only this file.
std::string StandInHub::publish_at(std::string_view address, std::string bytes,
                                   std::optional<std::uint64_t> listed_size) {
    // {base}/{owner}/{repo}/resolve/{revision}/{path}
    auto rest = std::string(address.substr(base_url().size() + 1));
    std::vector<std::string> parts;
    for (int index = 0; index < 4; ++index) {
        auto slash = rest.find('/');
        parts.push_back(rest.substr(0, slash));
        rest = rest.substr(slash + 1);
    }
    auto const commit = publish(parts[0], parts[1], {{rest, std::move(bytes)}});
    if (listed_size) {
        HubFileOptions options;
        options.size = listed_size;
        set_file_options(parts[0], parts[1], rest, options);
    }
    return commit;
}

// Empty for a repository never touched.
std::string StandInHub::commit(std::string const& owner, std::string const& repo) const {
    std::lock_guard lock(m_mutex);
    auto found = m_repos.find({owner, repo});
    return found == m_repos.end() ? std::string() : found->second.commit;
}

// Creates the repository entry if absent, then serves its answers again with the new options.
void StandInHub::set_repo_options(std::string const& owner, std::string const& repo, HubRepoOptions options) {
    std::lock_guard lock(m_mutex);
    auto& published = m_repos[{owner, repo}];
    published.options = std::move(options);
    serve_repo(owner, repo, published);
}

void StandInHub::set_file_options(std::string const& owner, std::string const& repo, std::string const& path,
                                  HubFileOptions options) {
    std::lock_guard lock(m_mutex);
    auto& published = m_repos[{owner, repo}];
    published.file_options[path] = std::move(options);
    serve_repo(owner, repo, published);
}

// The lock is held because route_paths reads m_repos; a later publish adds commit paths these
// faults do not cover.
void StandInHub::set_route_fault(std::string const& owner, std::string const& repo, Route route, StandInFault fault) {
    std::lock_guard lock(m_mutex);
    for (auto& path : route_paths(owner, repo, route))
        m_server->set_fault(std::move(path), fault);
}

// An unknown repository gives no paths. Revision covers main and the commit, Tree only the folders
// at the commit, File every file at both revisions.
std::vector<std::string> StandInHub::route_paths(std::string const& owner, std::string const& repo, Route route) const {
    std::vector<std::string> paths;
    auto found = m_repos.find({owner, repo});
    if (found == m_repos.end())
        return paths;
    auto const& published = found->second;
    if (route == Route::Revision)
        return {revision_path(owner, repo, "main"), revision_path(owner, repo, published.commit)};
    if (route == Route::Tree)
        for (auto const& folder : folders_of(published.files))
            paths.push_back(tree_path(owner, repo, published.commit, folder));
    if (route == Route::File)
        for (auto const& file : published.files) {
            paths.push_back(resolve_path(owner, repo, published.commit, file.path));
            paths.push_back(resolve_path(owner, repo, "main", file.path));
        }
    return paths;
}

// The caller holds m_mutex. Main and the commit share one revision answer.
void StandInHub::serve_repo(std::string const& owner, std::string const& repo, Repo const& published) {
    auto const& commit = published.commit;
    auto answer = core::dump_compact(revision_answer(owner, repo, commit, published.options));
    m_server->serve(revision_path(owner, repo, "main"), answer);
    m_server->serve(revision_path(owner, repo, commit), answer);

    // Each folder lists its files and its direct subfolders, as the hub's tree pages do.
    std::map<std::string, core::OrderedJson> listings;
    auto const folders = folders_of(published.files);
    // Each subfolder is listed as a directory entry in its parent's listing.
    for (auto const& folder : folders)
        if (!folder.empty())
            listings[folder_of(folder)].push_back(
                core::OrderedJson{{"type", "directory"}, {"oid", "0"}, {"size", 0}, {"path", folder}});
    for (auto const& file : published.files) {
        auto options =
            published.file_options.contains(file.path) ? published.file_options.at(file.path) : HubFileOptions{};
        // An unlisted file drops out of its folder listing but is still served at both resolve
        // addresses.
        if (options.listed)
            listings[folder_of(file.path)].push_back(file_entry(file.path, file.size, file.sha256, options));
        for (auto const& revision : {std::string_view(commit), std::string_view("main")}) {
            auto address = resolve_path(owner, repo, revision, file.path);
            if (file.source)
                m_server->serve_file(std::move(address), *file.source);
            else
                m_server->serve(std::move(address), file.bytes);
        }
    }
    for (auto const& folder : folders) {
        // A folder with no entries, as the top folder of an empty repository, lists as [].
        auto listing = listings.contains(folder) ? listings.at(folder) : core::OrderedJson::array();
        m_server->serve(tree_path(owner, repo, commit, folder), core::dump_compact(listing));
    }
}

} // namespace quelvarn::test
