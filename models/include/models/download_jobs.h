#pragma once
// Model downloads as jobs: one worker thread per model, registered under the model's id in the download
// registry so the same model is never fetched twice at once and a command can stop it. The worker runs
// download_model_file (a catalogue entry pinned to the hub's commit and digest first) and forwards every state it
// reports as the event `models://download`; each job ends with exactly one terminal event (done, cancelled or failed),
// sent before its entry leaves the registry. Also the partial downloads a page may offer to resume or discard, and the
// start-up removal of abandoned ones.
//
// Any thread may call. The workers belong to the DownloadJobs object: a start joins the workers that
// have ended, and stop() (the exit handling) or the destructor raises every flag and waits for the rest,
// so the event sink given to start() must outlive the object or its stop().

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <core/error.h>
#include <core/event_sink.h>
#include <core/json.h>
#include <core/thread.h>
#include <models/download.h>
#include <models/download_registry.h>
#include <models/hub_client.h>
#include <models/model_import.h>
#include <models/model_records.h>
#include <net/http_agent.h>

namespace quelvarn::models {

inline constexpr std::string_view kDownloadEvent = "models://download";
inline constexpr std::string_view kImportEvent = "models://import";
inline constexpr std::int64_t kAbandonedPartialSeconds = 604'800; // 7 days

// {"model_id": …, "state": …, then that state's fields}, the payload of models://download.
core::OrderedJson download_event_json(std::string_view model_id, DownloadState const& state);

// What get_partial_download offers to resume.
struct PartialDownload {
    std::string model_id;
    std::uint64_t received_bytes = 0; // the size of the partial file
    std::optional<std::uint64_t> total_bytes;
    std::uint64_t started_at = 0; // Unix seconds
    bool operator==(PartialDownload const&) const = default;
};

core::OrderedJson partial_download_json(PartialDownload const& partial);

// A non-empty {stem}.gguf.part with a marker that parses; none otherwise (never a failure). The marker's
// address and digest are not compared with any catalogue entry.
std::optional<PartialDownload> read_partial_download(std::filesystem::path const& folder, std::string_view id);

// Removes "*.gguf.part" and "*.gguf.part.meta" files older than 7 days (exactly 7 days, or a time in
// the future, is kept), with the sidecar of a model whose file never arrived; other programs' ".part"
// files in a folder the user chose are left alone. Logs each removal; the number removed. Never fails.
// `now` (Unix seconds) defaults to the clock.
std::size_t clear_abandoned_partials(std::filesystem::path const& folder,
                                     std::optional<std::int64_t> now = std::nullopt);

// Called on a job's worker once the model file and its sidecar are in place, before the `done` event is
// sent, so that whoever hears of the end finds what the call recorded. A failure is logged; the download
// still ends done.
using InstalledHook = std::function<core::Status(std::string const& model_id)>;

// What a job stopped through cancel() does with its partial file: a catalogue model's card offers to
// resume it, while a model from a link has no card until it is installed, so nothing could offer its partial.
enum class CancelledPartial { Keep, Remove };

// Makes the HTTP agent the downloads share; asked once, at the first download.
using AgentSource = std::function<std::shared_ptr<net::HttpAgent const>()>;

class DownloadJobs {
public:
    // `agent` is asked for the shared agent at the first use, so that a process that downloads nothing
    // never sets up the network client. `free_space` answers for the models folder's volume (none when
    // unknown); `hub` is asked for the commit and digest of a catalogue entry before its download starts;
    // `on_installed` runs for every job that installed its model.
    DownloadJobs(std::filesystem::path folder, AgentSource agent, FreeSpaceQuery free_space,
                 HubClientOptions hub = hub_client_options(), InstalledHook on_installed = {});
    ~DownloadJobs();
    DownloadJobs(DownloadJobs const&) = delete;
    DownloadJobs& operator=(DownloadJobs const&) = delete;

    std::filesystem::path const& folder() const { return m_folder; }
    DownloadRegistry& registry() { return *m_registry; }
    // The shared agent, made at the first call.
    std::shared_ptr<net::HttpAgent const> agent() const;
    std::optional<std::uint64_t> free_disk_bytes() const;

    // Registers the job and starts its worker; no event is sent here. InvalidInput "{id} is already
    // installed" (tested before the lock) or "{id} is already downloading"; Runtime "download registry"
    // for a broken lock; Runtime "cannot start the download: {}" when no worker starts (the registration
    // is then undone) or after stop(). `events` must outlive this object or its stop(). With
    // CancelledPartial::Remove, a job that cancel() ends removes its partial file and marker before the
    // `cancelled` event is sent.
    [[nodiscard]] core::Status start(core::EventSink& events, ModelDescriptor descriptor, bool restart,
                                     CancelledPartial after_cancel = CancelledPartial::Keep);
    // Raises every job's flag (the window's import included) and waits for every worker; later starts are
    // refused. The partial files and their markers stay, whatever the jobs' CancelledPartial, so the next
    // start resumes them. For the exit handling: afterwards no worker uses the event sink or the hook.
    void stop();
    // Raises the job's flag; NotFound "no download of {id}" without a job.
    [[nodiscard]] core::Status cancel(std::string_view id);
    std::optional<PartialDownload> partial(std::string_view id) const;
    // InvalidInput "{id} is still downloading; stop the download first" while its job runs; otherwise
    // removes the partial file and its marker while the registry lock is held.
    [[nodiscard]] core::Status discard_partial(std::string_view id);

private:
    std::filesystem::path m_folder;
    AgentSource m_agent_source;
    mutable std::once_flag m_agent_made;
    mutable std::shared_ptr<net::HttpAgent const> m_agent;
    FreeSpaceQuery m_free_space;
    HubClientOptions m_hub;
    InstalledHook m_on_installed;
    std::shared_ptr<DownloadRegistry> m_registry;
    // Held from the stop test to the worker's start, and while stop() raises the flags, so that no job
    // starts between the raising and the join.
    std::mutex m_starting;
    bool m_stopped = false;
    // Raised by stop() before the flags, so that a job tells the exit from a cancel.
    std::shared_ptr<std::atomic<bool>> m_closing = std::make_shared<std::atomic<bool>>(false);
    core::ThreadGroup m_workers;
};

} // namespace quelvarn::models
