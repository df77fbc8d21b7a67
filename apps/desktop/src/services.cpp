/*
 * Builds the application's services at start in a fixed order, returning the first failure
 * together with the text the window shows for it. build_services resolves the data folder, creates
 * its folders, stops stale backends, opens the database and reads the settings. It then applies a
 * chosen models folder, restores plugins, prepares the model store and inference runtime, sets up
 * downloads and the recorder, applies the stored settings and finally attaches the plugin host.
 * Window starts also log progress, write the settings record back and may mark the last selected
 * model as dormant.
 */
#include <desktop/services.h>

#include <fmt/format.h>

#include <core/log.h>
#include <core/text.h>
#include <hardware/hardware_meter.h>
#include <llama/backend_discovery.h>
#include <llama/ownership.h>
#include <llama/runtime_settings.h>
#include <models/model_import.h>
#include <net/http_agent.h>
#include <platform/recorded_audio_host.h>
#include <plugins/install.h>
#include <plugins/manifest.h>
#include <storage/settings.h>

#include "log_targets.h"

namespace quelvarn::desktop {

namespace {

// A failed step with the window's text for it.
std::unexpected<StartFailure> stopped(std::string_view context, core::CoreError error) {
    // Wraps the window text and the error in std::unexpected so each step can return it directly
    // from build_services.
    return std::unexpected(StartFailure{context, std::move(error)});
}

} // namespace

core::Result<PreparedRuntime> prepare_runtime(std::filesystem::path const& models_dir,
                                              llama::BackendDiscovery discovery) {
    std::error_code error;
    // An existing folder is not an error here; only a failed creation is.
    std::filesystem::create_directories(models_dir, error);
    if (error)
        return core::fail(core::CoreError::io(
            fmt::format("cannot create {}: {}", core::lossy_utf8(models_dir.native()), core::os_error_text(error))));
    // An import that another process runs holds its file locked and is spared.
    models::remove_abandoned_imports(models_dir);
    // The same store is shared by the caller and the runtime through shared_ptr.
    auto store = std::make_shared<models::ModelProvider>(models_dir);
    auto hardware = hardware::measure_hardware();
    auto runtime = std::make_shared<llama::InferenceRuntime>(store, std::move(hardware), std::move(discovery));
    return PreparedRuntime{std::move(store), std::move(runtime)};
}

std::shared_ptr<models::DownloadJobs> make_download_jobs(std::filesystem::path const& models_dir,
                                                         storage::SharedSettingsStore settings) {
    // The lambda keeps its own reference to the settings store, so a finished download can still
    // adopt its model after this function returns.
    auto adopt = [settings = std::move(settings)](std::string const& model_id) {
        return settings->adopt_installed_model(model_id);
    };
    return std::make_shared<models::DownloadJobs>(models_dir, net::http_agent, hardware::list_volumes,
                                                  models::hub_client_options(), std::move(adopt));
}

core::Status apply_settings_at_start(Services const& services, ServicesOptions const& options) {
    auto& runtime = *services.runtime;
    // The window stores the record back at once, so that a first start writes the defaults.
    auto settings = TRY(options.starter == Starter::Window ? services.settings->change([](storage::AppSettings&) {})
                                                           : services.settings->load());
    llama::apply_settings_to_runtime(runtime, settings);
    // Only a window start with auto-load on and a selected model marks that model dormant; a
    // failure here stops startup.
    if (options.starter == Starter::Window && settings.auto_load_last_model && settings.selected_model_id)
        TRY_VOID(runtime.set_dormant_model(*settings.selected_model_id));
    // For this run only; nothing is stored.
    if (options.profile)
        runtime.set_performance_profile(*options.profile);
    if (options.policy)
        runtime.set_memory_policy(*options.policy);
    return {};
}

void attach_plugin_host(Services& services, platform::AppHandle* app_handle) {
    services.desktop_host = std::make_shared<DesktopHost>(app_handle, services.database, services.runtime);
    // The plugin host is given the desktop host just created, which carries the window handle,
    // database and runtime.
    services.plugin_host = {plugin_host::PluginLimits{}, services.desktop_host};
}

std::expected<Services, StartFailure> build_services(ServicesOptions const& options) {
    bool const window = options.starter == Starter::Window;
    // An explicit data folder in the options skips the HOME and XDG lookup.
    auto data_dir = options.data_dir ? core::Result<std::filesystem::path>(*options.data_dir) : default_data_dir();
    if (!data_dir)
        return stopped("cannot resolve the application data directory", std::move(data_dir).error());
    Services services;
    services.paths = app_paths_for(*data_dir);
    if (window)
        core::log_info(kDesktopLog, "starting Quelvarn", {{"data_dir", services.paths.data_dir}});
    if (auto created = create_app_dirs(services.paths); !created)
        return stopped("cannot create the data directories", std::move(created).error());

    // Runs before the database is opened and before the runtime is created.
    llama::stop_stale_backends(services.paths.data_dir);

    auto database = storage::open_shared_database(services.paths.database_file);
    if (!database)
        return stopped("cannot open the database", std::move(database).error());
    services.database = std::move(*database);
    services.settings = std::make_shared<storage::SettingsStore>(services.database);
    auto settings = services.settings->load();
    if (!settings)
        return stopped("cannot read the settings", std::move(settings).error());

    // The default path is kept to tell below whether settings chose another models folder.
    auto const default_models = services.paths.models;
    services.paths = apply_chosen_models_dir(std::move(services.paths), settings->models_dir);
    // Created a second time because a chosen models folder may not exist yet; the other folders
    // already exist and mkdir's EEXIST is tolerated.
    if (auto created = create_app_dirs(services.paths); !created)
        return stopped("cannot create the models directory", std::move(created).error());
    if (window && services.paths.models != default_models)
        core::log_info(kDesktopLog, "using a chosen models folder", {{"models_dir", services.paths.models}});

    auto registry = plugins::restore_plugin_updates(services.paths.plugins, plugins::kHostApiVersion);
    if (!registry)
        return stopped("cannot restore the plugins", std::move(registry).error());
    services.plugin_registry = std::make_shared<plugins::PluginRegistry>(std::move(*registry));

    // Backend probing results are cached in probes/llama-server.json under the data folder,
    // bounded by options.probe_limit.
    auto prepared = prepare_runtime(
        services.paths.models, llama::BackendDiscovery::for_this_program(
                                   probe_cache_file(services.paths.data_dir, "llama-server"), options.probe_limit));
    if (!prepared)
        return stopped("cannot prepare the AI runtime", std::move(prepared).error());
    services.model_store = std::move(prepared->model_store);
    services.runtime = std::move(prepared->runtime);
    services.downloads = make_download_jobs(services.paths.models, services.settings);

    services.recorder = std::make_shared<voice::Recorder>(
        services.paths.speech, options.audio_host ? options.audio_host : platform::default_audio_host(),
        voice::SpeechProbe{core::ProbeCache(probe_cache_file(services.paths.data_dir, "whisper-cli")),
                           options.probe_limit});

    // Settings are applied only once the runtime exists, since apply_settings_at_start works on
    // it.
    if (auto applied = apply_settings_at_start(services, options); !applied)
        return stopped("cannot initialize application state", std::move(applied).error());
    attach_plugin_host(services, options.app_handle);
    return services;
}

} // namespace quelvarn::desktop
