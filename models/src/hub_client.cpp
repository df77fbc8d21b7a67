/*
 * Talks to the Hugging Face hub's JSON API over one HttpAgent and turns its answers into
 * repository and file-listing records. create configures the agent; get drives one streamed
 * transfer, polling it in short waits so cancel and an overall deadline are checked between
 * events; api_json maps statuses and read failures to errors and parses the body strictly;
 * repo_info and tree build the request paths and validate the parsed records. A transfer that
 * fails before any response head is an unreachable error, while a later failure is kept in the
 * body's read_failure.
 */
#include <models/hub_client.h>

#include <fmt/format.h>

#include <models/hub.h>
#include <net/network_failure.h>

#include "ascii_text.h"

namespace quelvarn::models {

namespace {

using core::CoreError;
using core::Json;
using core::Result;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kReaderThread = "quelvarn-hub-reader";
constexpr std::chrono::milliseconds kEventWait{250};
// curl ends each request at the request time-out; this only guards against a reader that never reports.
constexpr std::chrono::milliseconds kDeadlineGrace{5'000};

// Error for a request that got no answer at all; the fields from the transport or from
// network_fields are attached to it.
CoreError unreachable(std::string_view cause, core::ErrorFields const& why) {
    return CoreError::unreachable(fmt::format("Hugging Face could not be reached: {}", cause)).with_fields(why);
}

CoreError unreadable(std::string_view cause) {
    return CoreError::runtime(fmt::format("unreadable answer from Hugging Face: {}", cause));
}

CoreError shape_error(std::string text) {
    return CoreError::invalid_input(std::move(text));
}

// A missing key counts as false; a present value that is not a JSON boolean, null included, is a
// shape error.
Result<bool> optional_flag(Json const& object, std::string_view key) {
    auto const* value = core::find_member(object, key);
    if (!value)
        return false;
    if (!value->is_boolean())
        return core::fail(shape_error(fmt::format("{} must be true or false", key)));
    return value->get<bool>();
}

// owner only names the object in the "has no" message; a value that is not a string reports the
// key alone.
Result<std::string> required_text(Json const& object, std::string_view key, std::string_view owner) {
    auto const* value = core::find_member(object, key);
    if (!value)
        return core::fail(shape_error(fmt::format("{} has no {}", owner, key)));
    if (!value->is_string())
        return core::fail(shape_error(fmt::format("{} must be a text", key)));
    return value->get<std::string>();
}

// No lfs member, or a null one, gives nullopt; otherwise oid and size must both be present, with
// size read as an unsigned 64-bit integer.
Result<std::optional<LfsInfo>> lfs_from_json(Json const& entry) {
    auto const* lfs = core::find_member(entry, "lfs");
    if (!lfs || lfs->is_null())
        return std::nullopt;
    if (!lfs->is_object())
        return core::fail(shape_error("lfs must be an object"));
    LfsInfo info;
    info.oid = TRY(required_text(*lfs, "oid", "lfs"));
    auto const* size = core::find_member(*lfs, "size");
    if (!size)
        return core::fail(shape_error("lfs has no size"));
    info.size = TRY(core::read_integer<std::uint64_t>(*size, "lfs.size"));
    return info;
}

} // namespace

// Time-outs keep HubClientOptions' defaults; only the base and the extra CA file are filled in
// here, and the base comes from hub_base_url, so the environment is read once per process.
HubClientOptions hub_client_options() {
    HubClientOptions options;
    options.hub_base = hub_base_url();
    options.extra_ca_file = net::extra_ca_file_setting();
    return options;
}

// The cancel flag is borrowed: it may be null, and when set it must outlive the client, since get
// reads it on every loop.
HubClient::HubClient(std::string hub_base, std::shared_ptr<net::HttpAgent const> agent,
                     std::chrono::milliseconds deadline, std::atomic<bool> const* cancel)
    : m_hub_base(std::move(hub_base))
    , m_agent(std::move(agent))
    , m_deadline(deadline)
    , m_cancel(cancel) {}

Result<HubClient> HubClient::create(HubClientOptions options, std::atomic<bool> const* cancel) {
    net::HttpAgentOptions agent;
    agent.connect_timeout = options.connect_timeout;
    agent.request_timeout = options.request_timeout;
    // Error statuses do not fail the transfer, so 401, 403 and 404 reach api_json as a status and
    // become a link problem rather than a network failure.
    agent.error_status_fails = false;
    agent.max_redirects = 10;
    agent.proxy = net::proxy_from_environment();
    agent.extra_ca_file = options.extra_ca_file;
    auto made = TRY(net::HttpAgent::create(std::move(agent)));
    // The client's own deadline is the request time-out plus kDeadlineGrace; e.g. a 30 s request
    // time-out gives 35 s.
    return HubClient(std::move(options.hub_base), std::move(made), options.request_timeout + kDeadlineGrace, cancel);
}

// Gathers one response into a HubBody holding at most limit bytes; each pass checks cancel and the
// deadline, then waits up to kEventWait for an event.
Result<HubBody> HubClient::get(std::string const& url, std::vector<net::HttpHeader> headers, std::size_t limit) const {
    auto transfer =
        TRY(net::HttpTransfer::start(m_agent, net::HttpRequest{url, std::move(headers)}, std::string(kReaderThread)));
    // The deadline covers the whole exchange, head and body together, not each wait.
    auto const deadline = Clock::now() + m_deadline;
    HubBody body;
    // Whether a head arrived decides how a failure ends: before it, the call fails as unreachable;
    // after it, the partial body is returned with read_failure set.
    bool answered = false;
    for (;;) {
        // Looked at between waits for the next event, so a cancel never waits for a slow hub.
        if (m_cancel && m_cancel->load(std::memory_order_relaxed))
            return core::fail(CoreError::runtime("the request to Hugging Face was cancelled"));
        if (Clock::now() >= deadline) {
            if (!answered)
                return core::fail(
                    unreachable("the request timed out", net::network_fields(net::network_reason::kTimeout, url)));
            body.read_failure = "the answer timed out";
            return body;
        }
        // Any event not matched below just loops back to the cancel and deadline checks.
        auto event = transfer->next(kEventWait);
        if (auto* head = std::get_if<net::transfer_event::Head>(&event)) {
            body.status = head->head.status;
            answered = true;
        } else if (auto* piece = std::get_if<net::transfer_event::Piece>(&event)) {
            // bytes never grows past limit, so room cannot underflow; e.g. limit 100, 90 held and
            // a 30-byte piece appends 10 bytes and returns with complete false.
            auto const room = limit - body.bytes.size();
            body.bytes.append(piece->bytes, 0, std::min(room, piece->bytes.size()));
            if (piece->bytes.size() > room) {
                body.complete = false;
                return body; // dropping the transfer stops the reader
            }
            transfer->recycle(std::move(piece->bytes));
        } else if (std::holds_alternative<net::transfer_event::End>(event)) {
            // End returns whatever was gathered, even when no head came before it.
            return body;
        } else if (auto* failed = std::get_if<net::transfer_event::Failed>(&event)) {
            if (!answered)
                return core::fail(unreachable(failed->cause, failed->fields));
            body.read_failure = failed->cause;
            return body;
        } else if (std::holds_alternative<net::transfer_event::Disconnected>(event)) {
            if (!answered)
                return core::fail(unreachable("the connection ended unexpectedly",
                                              net::network_fields(net::network_reason::kInterrupted, url)));
            body.read_failure = "the connection ended unexpectedly";
            return body;
        }
    }
}

// Statuses are judged before read_failure and completeness, so a 404 whose body broke off still
// reads as a private link; 401, 403 and 404 all map to link_problem::kPrivate.
Result<Json> HubClient::api_json(std::string const& path) const {
    auto answer = TRY(get(m_hub_base + path, {}, kHubAnswerLimit));
    if (answer.status == 401 || answer.status == 403 || answer.status == 404)
        return core::fail(CoreError::invalid_input(std::string(link_problem::kPrivate)));
    if (answer.status != 200)
        return core::fail(CoreError::runtime(fmt::format("Hugging Face answered with status {}", answer.status)));
    if (answer.read_failure)
        return core::fail(unreadable(*answer.read_failure));
    if (!answer.complete)
        return core::fail(unreadable(fmt::format("the answer is longer than {} bytes", kHubAnswerLimit)));
    // Only a complete, status-200 body with no read failure gets here; a parse error surfaces as
    // an unreadable answer.
    auto parsed = core::parse_json_strict(answer.bytes);
    if (!parsed)
        return core::fail(unreadable(parsed.error().text));
    return std::move(*parsed);
}

// gated and cardData are kept as raw JSON of any type; private and disabled are false when absent.
Result<RepoInfo> repo_info_from_json(Json const& json) {
    if (!json.is_object())
        return core::fail(shape_error("the answer must be an object"));
    RepoInfo info;
    info.sha = TRY(required_text(json, "sha", "the answer"));
    if (auto const* gated = core::find_member(json, "gated"))
        info.gated = *gated;
    info.is_private = TRY(optional_flag(json, "private"));
    info.disabled = TRY(optional_flag(json, "disabled"));
    if (auto const* card = core::find_member(json, "cardData"))
        info.card_data = *card;
    return info;
}

// One entry that is not an object or lacks a text path fails the whole listing; entries keep the
// listing's order.
Result<std::vector<TreeEntry>> tree_from_json(Json const& json) {
    if (!json.is_array())
        return core::fail(shape_error("the listing must be an array"));
    std::vector<TreeEntry> entries;
    entries.reserve(json.size());
    for (auto const& item : json) {
        if (!item.is_object())
            return core::fail(shape_error("a listing entry must be an object"));
        TreeEntry entry;
        entry.path = TRY(required_text(item, "path", "a listing entry"));
        entry.lfs = TRY(lfs_from_json(item));
        entries.push_back(std::move(entry));
    }
    return entries;
}

Result<RepoInfo> HubClient::repo_info(std::string_view owner, std::string_view repo, std::string_view revision) const {
    auto json = TRY(api_json(fmt::format("/api/models/{}/{}/revision/{}", owner, repo, revision)));
    // The InvalidInput from repo_info_from_json is rewrapped as a runtime unreadable-answer error
    // carrying the same text.
    auto read = repo_info_from_json(json);
    if (!read)
        return core::fail(unreadable(read.error().text));
    auto const& info = *read;
    if (info.is_private || info.disabled)
        return core::fail(CoreError::invalid_input(std::string(link_problem::kPrivate)));
    // gated passes only when absent, null or false; true, or any string or number, refuses the
    // link as gated.
    if (!info.gated.is_null() && info.gated != Json(false))
        return core::fail(CoreError::invalid_input(std::string(link_problem::kGated)));
    // A sha that fails is_hex_digits for 40 characters is treated as no commit at all.
    if (!is_hex_digits(info.sha, 40))
        return core::fail(CoreError::runtime("Hugging Face returned no commit"));
    return std::move(*read);
}

Result<std::vector<TreeEntry>> HubClient::tree(std::string_view owner, std::string_view repo, std::string_view sha,
                                               std::string_view folder) const {
    // Callers pass the resolved commit sha, not the link's revision; an empty folder leaves the
    // path at the tree's top.
    auto path = fmt::format("/api/models/{}/{}/tree/{}", owner, repo, sha);
    if (!folder.empty())
        path += fmt::format("/{}", folder);
    auto json = TRY(api_json(path));
    auto read = tree_from_json(json);
    if (!read)
        return core::fail(unreadable(read.error().text));
    return std::move(*read);
}

} // namespace quelvarn::models
