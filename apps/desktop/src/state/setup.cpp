#include <desktop/state/setup.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include <core/log.h>
#include <core/platform_info.h>
#include <hardware/hardware_meter.h>
#include <platform/recorded_audio_host.h>
#include <plugins/manifest.h>
#include <voice/clip.h>
#include <voice/dictation.h>

#include <desktop/state/runtime_threads.h>

#include "log_targets.h"

namespace quelvarn::desktop::state {

namespace {

// The fatal path: the reason is the step's context followed by the failure's display text.
core::CoreError fatal(std::string_view context, core::CoreError const& error) {
    auto reason = fmt::format("{}: {}", context, error.display());
    core::log_error(kDesktopLog, "Quelvarn could not start", {{"reason", reason}});
    fmt::print(stderr, "Quelvarn could not start: {}\n", reason);
    std::fflush(stderr);
    return core::CoreError{error.kind, std::move(reason)};
}

void keep_instance_guard(DesktopApp& app, std::optional<InstanceGuard> guard) {
    if (!guard)
        return;
    auto kept = std::make_shared<InstanceGuard>(std::move(*guard));
    if (kept->listener.valid()) {
        auto started = start_instance_listener(*kept, app.handle());
        if (!started)
            core::log_warn(kInstanceLogTarget, "could not listen for a second copy",
                           {{"error", started.error().display()}});
    }
    app.registry().put(std::move(kept));
}

} // namespace

std::shared_ptr<AppState> new_app_state(Services services) {
    auto state = std::make_shared<AppState>();
    static_cast<Services&>(*state) = std::move(services);
    state->host_api_version = std::string(plugins::kHostApiVersion);
    state->chat_turns = std::make_shared<llama::ChatTurns>(state->runtime, state->database, state->settings);
    if (!state->downloads)
        state->downloads = make_download_jobs(state->paths.models, state->settings);
    state->agent = restore_folder_agent(*state->database);
    state->available_memory = [] { return hardware::measure_hardware().available_memory_bytes; };
    // Services assembled by hand (tests) may come without one.
    if (!state->recorder)
        state->recorder = std::make_shared<voice::Recorder>(state->paths.speech, platform::default_audio_host());
    return state;
}

core::Status setup_app(DesktopApp& app, SetupOptions options) {
    keep_instance_guard(app, std::move(options.instance_guard));
    if (auto titled = app.handle().set_window_title(fmt::format("Quelvarn {}", core::product_version())); !titled)
        core::log_warn(kDesktopLog, "could not put the version in the window title",
                       {{"error", titled.error().display()}});

    auto services = build_services({.starter = Starter::Window,
                                    .data_dir = std::move(options.data_dir),
                                    .app_handle = &app.handle(),
                                    .audio_host = std::move(options.audio_host),
                                    .probe_limit = options.probe_limit});
    if (!services)
        return core::fail(fatal(services.error().context, services.error().error));
    auto state = new_app_state(std::move(*services));

    auto threads = std::make_shared<StartupThreads>();
    threads->hardware_monitor = start_hardware_monitor(state->runtime);
    auto recovery = start_recovery_thread(state->runtime);
    if (!recovery)
        return core::fail(fatal("cannot start the model recovery", recovery.error()));
    threads->recovery = std::move(*recovery);
    app.registry().put(std::move(threads));
    // Before any download can start.
    if (auto removed = models::clear_abandoned_partials(state->paths.models); removed > 0)
        core::log_info(kDesktopLog, "cleared abandoned partial downloads", {{"removed", std::to_string(removed)}});
    voice::remove_leftover_clip(state->paths.data_dir);
    // whisper-cli's version is asked off the start path (unless the probe cache knows it), so the page
    // never waits for it.
    (void)voice::speech_backend_without_waiting(*state->recorder);

    app.registry().put(std::move(state));
    return {};
}

} // namespace quelvarn::desktop::state
