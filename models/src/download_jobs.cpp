/*
 * Runs model downloads on worker threads, one per model id, and reports each job's states to a
 * page as JSON events. DownloadJobs::start registers the id under m_starting and packs everything
 * the worker needs into an immutable Job shared only with its thread. It then spawns
 * download_thread_main, which calls download_pinned_model_file and relays each reported state,
 * removing a cancelled partial and running the installed hook on Done. The shared registry holds
 * each running job's cancel flag, and the worker removes its id last. stop, also run by the
 * destructor, cancels every job and joins the workers; the free functions read and clear partial
 * files in the folder.
 */
#include <models/download_jobs.h>

#include <chrono>
#include <system_error>

#include <sys/stat.h>

#include <fmt/format.h>

#include <core/fd.h>
#include <core/log.h>
#include <models/link_inspection.h>
#include <models/model_store.h>

#include "log_targets.h"

namespace quelvarn::models {

namespace fs = std::filesystem;
using core::CoreError;

namespace {

// Done, Cancelled and Failed end a job; any other state is progress.
bool is_terminal(DownloadState const& state) {
    return std::holds_alternative<download_state::Done>(state) ||
           std::holds_alternative<download_state::Cancelled>(state) ||
           std::holds_alternative<download_state::Failed>(state);
}

// What the worker needs; shared handles only, so a worker never owns the DownloadJobs object.
struct Job {
    ModelDescriptor descriptor;
    fs::path folder;
    bool restart = false;
    CancelledPartial after_cancel = CancelledPartial::Keep;
    // Set by stop; once set, cancelled partials are kept whatever after_cancel says.
    std::shared_ptr<std::atomic<bool> const> closing;
    std::shared_ptr<net::HttpAgent const> agent;
    std::shared_ptr<DownloadRegistry> registry;
    // The flag the registry handed out for this id; the worker reads it after the download
    // returns.
    CancelFlag cancel;
    FreeSpaceQuery free_space;
    HubClientOptions hub;
    // The sink given to start; the worker emits to it until the job ends.
    core::EventSink* events = nullptr;
    InstalledHook on_installed;
};

void run_installed_hook(Job const& job) {
    if (!job.on_installed)
        return;
    // A failing hook is only logged; the Done event still goes out.
    if (auto recorded = job.on_installed(job.descriptor.id); !recorded)
        core::log_warn(kDownloadLog, "could not choose the downloaded model",
                       {{"model", job.descriptor.id}, {"error", recorded.error().display()}});
}

// A failed job's state; whether the failure left anything to resume from decides what the page may
// promise.
download_state::Failed failed_state(Job const& job, core::CoreError const& failure) {
    // kept_bytes is the partial's size when one can still be read, and 0 otherwise.
    auto error = core::command_error_from(failure);
    auto const kept = read_partial_download(job.folder, job.descriptor.id);
    return {std::move(error.code), std::move(error.message), kept ? kept->received_bytes : 0, std::move(error.fields)};
}

// The state that ends a cancelled job: `cancelled` once its partial is gone (before the event, so that
// whoever hears it finds the folder as the page then describes it), or, when the partial could not be
// removed, a failure that says why and what was kept, since `cancelled` promises nothing is left. The
// exit keeps the partial: asked for again after the next start, the download resumes.
DownloadState cancelled_state(Job const& job) {
    if (job.after_cancel != CancelledPartial::Remove || job.closing->load())
        return download_state::Cancelled{};
    auto removed = remove_partial_download(job.folder, job.descriptor.id);
    if (removed)
        return download_state::Cancelled{};
    core::log_warn(kDownloadLog, "could not remove a cancelled download's partial file",
                   {{"model", job.descriptor.id}, {"error", removed.error().display()}});
    return failed_state(job, removed.error());
}

void emit_model_download(core::EventSink& events, std::string_view model_id, DownloadState const& state) {
    try {
        events.emit(kDownloadEvent, download_event_json(model_id, state));
    } catch (...) {
        // A page that cannot be reached does not stop the download.
    }
}

void download_thread_main(Job const& job) {
    auto const& id = job.descriptor.id;
    bool terminal_sent = false;
    auto on_state = [&](DownloadState const& reported) {
        // Every Cancelled, whether reported or made here, passes through cancelled_state, so the
        // page may hear a Failed instead when the partial could not be removed.
        auto const state =
            std::holds_alternative<download_state::Cancelled>(reported) ? cancelled_state(job) : reported;
        if (std::holds_alternative<download_state::Done>(state))
            run_installed_hook(job);
        // Remembers whether any terminal state went out, so that the end of the thread does not
        // leave the page waiting.
        terminal_sent = terminal_sent || is_terminal(state);
        emit_model_download(*job.events, id, state);
    };
    // Without a query, or with no answer from it, the download gets no free-space figure.
    auto const free_disk_bytes = job.free_space ? job.free_space(job.folder) : std::nullopt;
    DownloadOptions const options{.free_disk_bytes = free_disk_bytes, .stall_timeout = {}, .restart = job.restart};
    auto result =
        download_pinned_model_file(job.hub, job.agent, job.descriptor, job.folder, *job.cancel, options, on_state);
    bool const cancelled = job.cancel->load(std::memory_order_relaxed);
    // A failure reported while the job was cancelled is not shown as Failed; the closing Cancelled
    // goes only to a job that has sent no terminal state yet.
    if (!result && !cancelled) {
        on_state(failed_state(job, result.error()));
    } else if (!terminal_sent) {
        // A cancel that raced another failure: the page still learns that the job is over.
        on_state(download_state::Cancelled{});
    }
    // The id is freed only after the last event, so a new start for the same model cannot overlap
    // this job's events.
    job.registry->remove(id);
}

// The modification time in Unix seconds; none when it cannot be read.
std::optional<std::int64_t> modified_at(fs::path const& path) {
    struct stat facts {};
    // lstat, so a symbolic link is judged by its own time, not its target's.
    if (::lstat(path.c_str(), &facts) != 0)
        return std::nullopt;
    return static_cast<std::int64_t>(facts.st_mtim.tv_sec);
}

bool is_partial_download_name(std::string const& name) {
    // Both the part file and the marker beside it are candidates.
    return name.ends_with(".gguf.part") || name.ends_with(".gguf.part.meta");
}

} // namespace

// For example, a running job gives model_id, state, received_bytes, total_bytes (null when
// unknown) and bytes_per_second; a failed one gives code, message, kept_bytes, and fields only
// when it has any.
core::OrderedJson download_event_json(std::string_view model_id, DownloadState const& state) {
    core::OrderedJson json;
    json["model_id"] = model_id;
    json["state"] = download_state_name(state);
    if (auto const* downloading = std::get_if<download_state::Downloading>(&state)) {
        json["received_bytes"] = downloading->received_bytes;
        json["total_bytes"] = core::json_or_null(downloading->total_bytes);
        json["bytes_per_second"] = downloading->bytes_per_second;
    } else if (auto const* failed = std::get_if<download_state::Failed>(&state)) {
        json["code"] = failed->code;
        json["message"] = failed->message;
        json["kept_bytes"] = failed->kept_bytes;
        if (!failed->fields.empty())
            json["fields"] = core::error_fields_json(failed->fields);
    }
    return json;
}

core::OrderedJson partial_download_json(PartialDownload const& partial) {
    core::OrderedJson json;
    json["model_id"] = partial.model_id;
    json["received_bytes"] = partial.received_bytes;
    json["total_bytes"] = core::json_or_null(partial.total_bytes);
    json["started_at"] = partial.started_at;
    return json;
}

// Nothing is reported for an id without a file path, for a part file that is missing, unreadable
// or empty, or for a marker that cannot be read within 65,536 bytes or parsed. received_bytes is
// the part file's size on disk.
std::optional<PartialDownload> read_partial_download(fs::path const& folder, std::string_view id) {
    auto weights = model_file_path(folder, id);
    if (!weights)
        return std::nullopt;
    auto const partial = partial_path(*weights);
    std::error_code error;
    auto const size = fs::file_size(partial, error);
    if (error || size == 0)
        return std::nullopt;
    auto text = core::read_file(marker_path(partial), 65'536);
    if (!text)
        return std::nullopt;
    auto marker = read_partial_marker(*text);
    if (!marker)
        return std::nullopt;
    return PartialDownload{std::string(id), size, marker->total_bytes, marker->started_at};
}

// now_given lets a caller fix the clock; otherwise the current Unix time is used.
std::size_t clear_abandoned_partials(fs::path const& folder, std::optional<std::int64_t> now_given) {
    auto const now = now_given.value_or(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    std::size_t removed = 0;
    // A folder that cannot be opened, or an error while listing it, ends the scan quietly with the
    // count so far.
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        auto const& path = entries->path();
        if (!is_partial_download_name(path.filename().string()))
            continue;
        auto const modified = modified_at(path);
        // A time in the future is skipped, as is any file kAbandonedPartialSeconds old or younger.
        if (!modified || *modified > now || now - *modified <= kAbandonedPartialSeconds)
            continue;
        std::error_code removal;
        // A file already gone, or one that could not be removed, is not counted. After a removal,
        // replace_extension drops only the last extension: x.gguf.part leads to the sidecar check
        // for x.gguf, while x.gguf.part.meta gives x.gguf.part and nothing more.
        if (!fs::remove(path, removal) || removal)
            continue;
        // A download ended between writing its model's record and the rename leaves the record behind.
        if (auto weights = fs::path(path).replace_extension(); weights.extension() == ".gguf")
            remove_sidecar_without_model(weights);
        core::log_info(kDownloadLog, "removed an abandoned partial download", {{"path", path.string()}});
        ++removed;
    }
    return removed;
}

DownloadJobs::DownloadJobs(fs::path folder, AgentSource agent, FreeSpaceQuery free_space, HubClientOptions hub,
                           InstalledHook on_installed)
    : m_folder(std::move(folder))
    , m_agent_source(std::move(agent))
    , m_free_space(std::move(free_space))
    , m_hub(std::move(hub))
    , m_on_installed(std::move(on_installed))
    , m_registry(std::make_shared<DownloadRegistry>()) {}

DownloadJobs::~DownloadJobs() {
    stop();
}

std::shared_ptr<net::HttpAgent const> DownloadJobs::agent() const {
    // The agent is made on the first call only, once even when threads race, and every later call
    // shares it.
    std::call_once(m_agent_made, [this] { m_agent = m_agent_source(); });
    return m_agent;
}

void DownloadJobs::stop() {
    {
        // Setting m_stopped and cancelling under m_starting means a concurrent start either
        // registers its job before cancel_all reaches it or sees m_stopped and refuses.
        std::lock_guard lock(m_starting);
        m_stopped = true;
        m_closing->store(true);
        m_registry->cancel_all();
    }
    // The join happens after the lock is released, so starts waiting on the lock can return their
    // refusal meanwhile.
    m_workers.join_all();
}

std::optional<std::uint64_t> DownloadJobs::free_disk_bytes() const {
    return m_free_space ? m_free_space(m_folder) : std::nullopt;
}

core::Status DownloadJobs::start(core::EventSink& events, ModelDescriptor descriptor, bool restart,
                                 CancelledPartial after_cancel) {
    auto const id = descriptor.id;
    // Checked before the lock, against the folder as it is now.
    if (is_model_installed(m_folder, id))
        return core::fail(CoreError::invalid_input(fmt::format("{} is already installed", id)));
    std::lock_guard lock(m_starting);
    if (m_stopped)
        return core::fail(CoreError::runtime("cannot start the download: the application is closing"));
    // An error from insert fails the start; an empty result means the id already has a job.
    auto flag = TRY(m_registry->insert(id));
    if (!flag)
        return core::fail(CoreError::invalid_input(fmt::format("{} is already downloading", id)));
    auto job = std::make_shared<Job const>(Job{
        .descriptor = std::move(descriptor),
        .folder = m_folder,
        .restart = restart,
        .after_cancel = after_cancel,
        .closing = m_closing,
        .agent = agent(),
        .registry = m_registry,
        .cancel = *flag,
        .free_space = m_free_space,
        .hub = m_hub,
        .events = &events,
        .on_installed = m_on_installed,
    });
    auto started = m_workers.start("", [job] { download_thread_main(*job); });
    // If the thread cannot be spawned, the id is taken out again so that a later start can use it.
    if (!started) {
        m_registry->remove(id);
        return core::fail(CoreError::runtime(fmt::format("cannot start the download: {}", started.error().text)));
    }
    return {};
}

core::Status DownloadJobs::cancel(std::string_view id) {
    return signal_cancel(*m_registry, id);
}

std::optional<PartialDownload> DownloadJobs::partial(std::string_view id) const {
    return read_partial_download(m_folder, id);
}

core::Status DownloadJobs::discard_partial(std::string_view id) {
    auto const& folder = m_folder;
    // Removes the partial only while no job is registered for the id; an empty result means one
    // is.
    auto removed = TRY(m_registry->run_unless_registered(id, [&] { return remove_partial_download(folder, id); }));
    if (!removed)
        return core::fail(
            CoreError::invalid_input(fmt::format("{} is still downloading; stop the download first", id)));
    return {};
}

} // namespace quelvarn::models
