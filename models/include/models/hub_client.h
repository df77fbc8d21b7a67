#pragma once
// The client that a link inspection makes for itself (not the downloads' shared agent): 10 s to connect,
// 60 s for each whole request, up to 10 https-only redirects, error statuses delivered as answers,
// proxies from the environment, no credentials or cookies. It asks the hub for a revision's commit and a
// folder's listing, and reads the start of a file.
//
// One client per inspection, used from one thread; each request blocks that thread until it ends.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <core/error.h>
#include <core/json.h>
#include <models/hub_link.h>
#include <net/http_agent.h>
#include <net/http_transfer.h>

namespace quelvarn::models {

inline constexpr std::size_t kHubAnswerLimit = 8'388'608; // 8 MiB

struct HubClientOptions {
    std::string hub_base;                               // no trailing "/"
    std::optional<std::filesystem::path> extra_ca_file; // PEM certificates trusted besides the system's
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds request_timeout{60'000};
};

// hub_base_url() and QUELVARN_CA_FILE, with the standard time-outs.
HubClientOptions hub_client_options();

// The hub's answer about a repository revision.
struct RepoInfo {
    std::string sha;
    core::Json gated; // null when absent
    bool is_private = false;
    bool disabled = false;
    std::optional<core::Json> card_data;
};

struct LfsInfo {
    std::string oid;
    std::uint64_t size = 0;
};

// One entry of a folder listing.
struct TreeEntry {
    std::string path; // from the repository's top
    std::optional<LfsInfo> lfs;
};

// An answer: its status and its body up to a limit.
struct HubBody {
    long status = 0;
    std::string bytes;
    bool complete = true;                    // false when the read stopped at the limit
    std::optional<std::string> read_failure; // the client's text when the body broke off
};

class HubClient {
public:
    // Runtime or InvalidInput when the client cannot be set up (an unreadable CA file). Once `cancel`
    // (borrowed; it must outlive the client) is raised, a request in progress ends within a quarter
    // second with Runtime "the request to Hugging Face was cancelled".
    [[nodiscard]] static core::Result<HubClient> create(HubClientOptions options,
                                                        std::atomic<bool> const* cancel = nullptr);

    std::string const& hub_base() const { return m_hub_base; }

    // GET /api/models/{owner}/{repo}/revision/{revision}. Failures: models.link.problem.private (401,
    // 403, 404, private or disabled), models.link.problem.gated, and the runtime texts "Hugging Face could
    // not be reached: {}", "Hugging Face answered with status {}", "unreadable answer from Hugging Face: {}",
    // "Hugging Face returned no commit".
    [[nodiscard]] core::Result<RepoInfo> repo_info(std::string_view owner, std::string_view repo,
                                                   std::string_view revision) const;
    // GET /api/models/{owner}/{repo}/tree/{sha}[/{folder}] (one page), with the same status handling.
    [[nodiscard]] core::Result<std::vector<TreeEntry>> tree(std::string_view owner, std::string_view repo,
                                                            std::string_view sha, std::string_view folder) const;
    // GET of any address with the given headers, the body read to its end or to `limit` bytes (the
    // transfer is then dropped). Unreachable (code network) "Hugging Face could not be reached: {}" when there
    // is no answer.
    [[nodiscard]] core::Result<HubBody> get(std::string const& url, std::vector<net::HttpHeader> headers,
                                            std::size_t limit) const;

private:
    HubClient(std::string hub_base, std::shared_ptr<net::HttpAgent const> agent, std::chrono::milliseconds deadline,
              std::atomic<bool> const* cancel);
    [[nodiscard]] core::Result<core::Json> api_json(std::string const& path) const;

    std::string m_hub_base;
    std::shared_ptr<net::HttpAgent const> m_agent;
    std::chrono::milliseconds m_deadline;
    std::atomic<bool> const* m_cancel;
};

// The readers of the two answers, for bodies already in hand. InvalidInput with the reason on a wrong
// shape; duplicate keys and trailing text are refused by the strict reader.
[[nodiscard]] core::Result<RepoInfo> repo_info_from_json(core::Json const& json);
[[nodiscard]] core::Result<std::vector<TreeEntry>> tree_from_json(core::Json const& json);

} // namespace quelvarn::models
