#pragma once
// The model hub's three link routes on the HTTPS stand-in: a revision's commit
// (/api/models/{owner}/{repo}/revision/{rev}), a folder's listing (/api/models/{owner}/{repo}/tree/{sha}[/{folder}])
// and the files (/{owner}/{repo}/resolve/{rev}/{path}). Each published repository gets a `main` commit; its
// listing carries every file's real SHA-256 and size as `lfs`. Publishing again moves `main` to a new commit;
// the files of older commits stay served. A file given by its place on disk is streamed from there (as it
// is at each request), so real-sized models cost no memory; bytes given in memory are held once.
//
//     auto hub = StandInHub::start();
//     auto commit = (*hub)->publish("org", "repo", {{"sub/Model.Q4_K_M.gguf", bytes}});
//     (*hub)->set_repo_options("org", "repo", {.gated = "\"auto\""});
//     (*hub)->server().set_fault(StandInHub::revision_path("org", "repo", "main"), StandInFault::answer(402));
//
// Thread-safe like the stand-in it stands on.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <core/error.h>
#include <test_support/https_stand_in.h>

namespace quelvarn::test {

// Faults of a repository's revision answer.
struct HubRepoOptions {
    bool is_private = false;
    bool disabled = false;
    std::optional<std::string> gated;                  // the JSON text of `gated`; absent when empty
    std::optional<std::string> sha;                    // served in place of the real commit
    std::optional<std::string> license = "apache-2.0"; // cardData.license; no cardData when empty
};

// Faults of one file's listing entry.
struct HubFileOptions {
    bool listed = true;
    bool lfs = true;
    std::optional<std::string> oid; // served in place of the real SHA-256
    bool oid_in_capitals = false;
    std::optional<std::uint64_t> size; // listed as `lfs.size` in place of the real size
};

struct HubRepoFile {
    std::string path; // from the repository's top
    std::string bytes;
    std::optional<std::filesystem::path> source = std::nullopt; // when set: served from this file, not `bytes`
};

class StandInHub {
public:
    [[nodiscard]] static core::Result<std::unique_ptr<StandInHub>> start();

    HttpsStandIn& server() { return *m_server; }
    std::string const& base_url() const { return m_server->base_url(); }
    std::filesystem::path const& ca_file() const { return m_server->ca_file(); }

    // Publishes the files as a new commit that `main` then names; answers the commit (40 hex digits).
    // A `source` file is read once here for its digest and size.
    std::string publish(std::string const& owner, std::string const& repo, std::vector<HubRepoFile> files);
    // Publishes one file at the address a download would use ("{base}/{owner}/{repo}/resolve/{rev}/{path}"),
    // listed with `listed_size` when given (a catalogue's size without its gigabytes); answers the commit.
    std::string publish_at(std::string_view address, std::string bytes,
                           std::optional<std::uint64_t> listed_size = std::nullopt);
    // The commit `main` names now.
    std::string commit(std::string const& owner, std::string const& repo) const;
    void set_repo_options(std::string const& owner, std::string const& repo, HubRepoOptions options);
    void set_file_options(std::string const& owner, std::string const& repo, std::string const& path,
                          HubFileOptions options);

    enum class Route { Revision, Tree, File };
    // Sets `fault` on every address of one route of the repository's current commit: the revision
    // answers (main and the commit), every folder listing, or every file.
    void set_route_fault(std::string const& owner, std::string const& repo, Route route, StandInFault fault);

    static std::string revision_path(std::string_view owner, std::string_view repo, std::string_view revision);
    static std::string tree_path(std::string_view owner, std::string_view repo, std::string_view sha,
                                 std::string_view folder);
    static std::string resolve_path(std::string_view owner, std::string_view repo, std::string_view revision,
                                    std::string_view path);

private:
    // One published file with the facts its listing names, worked out once.
    struct PublishedFile {
        std::string path;
        std::shared_ptr<std::string const> bytes;    // or
        std::optional<std::filesystem::path> source; // streamed from disk
        std::uint64_t size = 0;
        std::string sha256;
    };
    struct Repo {
        std::vector<PublishedFile> files;
        std::string commit;
        HubRepoOptions options;
        std::map<std::string, HubFileOptions> file_options;
    };
    StandInHub() = default;
    void serve_repo(std::string const& owner, std::string const& repo, Repo const& published);

    std::vector<std::string> route_paths(std::string const& owner, std::string const& repo, Route route) const;

    std::unique_ptr<HttpsStandIn> m_server;
    mutable std::mutex m_mutex;
    std::map<std::pair<std::string, std::string>, Repo> m_repos;
    unsigned m_commits = 0;
};

} // namespace quelvarn::test
