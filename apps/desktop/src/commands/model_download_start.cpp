#include <desktop/commands/model_download_start.h>

#include <fmt/format.h>

#include <core/thread.h>
#include <hardware/hardware_meter.h>
#include <models/download.h>
#include <models/download_registry.h>
#include <models/link_inspection.h>
#include <models/model_store.h>

#include <desktop/state/app_state.h>
#include <desktop/state/desktop_app.h>

namespace quelvarn::desktop::commands {

namespace {

// The jobs started here. They outlive every command and are never waited for at exit (a download stops
// with the process), so the holder is never destroyed.
struct DownloadJobs {
    // insert yields the cancel flag shared with the job, and cancelling a job sets that flag.
    models::DownloadRegistry registry;
    core::ThreadGroup threads;
};

DownloadJobs& download_jobs() {
    // Allocated on the heap and never deleted, so no static destructor runs at exit while download
    // threads may still be using the registry.
    static auto* jobs = new DownloadJobs();
    return *jobs;
}

// Every event carries model_id and state. A Downloading state adds received_bytes, total_bytes
// (null when unknown) and bytes_per_second. A Failed state adds code and message. Any other state
// sends only the first two fields.
core::OrderedJson download_event(std::string const& id, models::DownloadState const& state) {
    core::OrderedJson payload = core::OrderedJson::object();
    payload["model_id"] = id;
    payload["state"] = models::download_state_name(state);
    if (auto const* downloading = std::get_if<models::download_state::Downloading>(&state)) {
        payload["received_bytes"] = downloading->received_bytes;
        payload["total_bytes"] = core::json_or_null(downloading->total_bytes);
        payload["bytes_per_second"] = downloading->bytes_per_second;
    } else if (auto const* failed = std::get_if<models::download_state::Failed>(&state)) {
        payload["code"] = failed->code;
        payload["message"] = failed->message;
    }
    return payload;
}

// A catalogue entry without its own digest is first pinned to the hub's commit and published digest.
core::Result<std::filesystem::path> download(models::ModelDescriptor descriptor, std::filesystem::path const& folder,
                                             std::atomic<bool> const& cancel,
                                             models::DownloadCallback const& on_state) {
    // If pinning fails, the function returns before download_model_file is called.
    auto pinned = TRY(models::pin_to_hub_commit(models::hub_client_options(), std::move(descriptor)));
    models::DownloadOptions options;
    // Free space is measured for the target folder and passed in as a download option.
    options.free_disk_bytes = hardware::list_volumes(folder);
    return models::download_model_file(models::http_agent(), pinned, folder, cancel, options, on_state);
}

} // namespace

core::Status start_model_download_job(state::AppState& state, state::DesktopApp& app,
                                      models::ModelDescriptor descriptor) {
    auto const id = descriptor.id;
    auto const folder = state.paths.models;
    // Checked before registering, so an installed model never gets a registry entry.
    if (models::is_model_installed(folder, id))
        return core::fail(core::CoreError::invalid_input(fmt::format("{} is already installed", id)));
    auto& jobs = download_jobs();
    // An error from insert is returned as is; an empty flag means the id is already registered.
    auto flag = TRY(jobs.registry.insert(id));
    if (!flag)
        return core::fail(core::CoreError::invalid_input(fmt::format("{} is already downloading", id)));
    core::EventSink& events = app.handle();
    auto started =
        jobs.threads.start("", [&events, &jobs, descriptor = std::move(descriptor), folder, cancel = *flag]() mutable {
            auto const job_id = descriptor.id;
            auto emit = [&](models::DownloadState const& reported) {
                events.emit("models://download", download_event(job_id, reported));
            };
            auto result = download(std::move(descriptor), folder, *cancel, emit);
            // A failure while the cancel flag is set emits no Failed event. Any other failure is
            // converted to a command error, and its code and message are emitted.
            if (!result && !cancel->load()) {
                auto error = core::command_error_from(result.error());
                emit(models::download_state::Failed{error.code, error.message});
            }
            // The id is removed last, so a new download of the same id stays refused until this
            // one has emitted its final state.
            jobs.registry.remove(job_id);
        });
    if (!started) {
        // If the thread can't start, the registration is undone so the same id can be started
        // again.
        jobs.registry.remove(id);
        return core::fail(started.error());
    }
    return {};
}

} // namespace quelvarn::desktop::commands
