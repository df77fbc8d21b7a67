#include <desktop/state/setup.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include <core/log.h>
#include <core/platform_info.h>
#include <core/text.h>
#include <hardware/hardware_meter.h>
#include <llama/binary.h>
#include <llama/capabilities.h>
#include <llama/ownership.h>
#include <llama/runtime_settings.h>
#include <storage/settings.h>

#include <desktop/state/runtime_threads.h>

namespace quelvarn::desktop::state {

namespace {

constexpr std::string_view kTarget = "quelvarn_desktop";
constexpr std::string_view kRuntimeTarget = "quelvarn_llama::runtime";
constexpr std::string_view kImportingSuffix = ".gguf.importing";

// The fatal path: the reason is the step's context followed by the failure's display text.
core::CoreError fatal(std::string_view context, core::CoreError const& error) {
    auto reason = fmt::format("{}: {}", context, error.display());
    core::log_error(kTarget, "Quelvarn could not start", {{"reason", reason}});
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

void remove_abandoned_imports(std::filesystem::path const& models_dir) {
    std::error_code error;
    std::filesystem::directory_iterator entries(models_dir, error);
    if (error)
        return;
    for (auto const& entry : entries) {
        auto const name = entry.path().filename().native();
        if (name.ends_with(kImportingSuffix))
            std::filesystem::remove(entry.path(), error);
    }
}

// The server program and what it accepts; either may be missing, which is only a warning.
struct FoundBackend {
    std::optional<llama::BackendProgram> program;
    std::optional<llama::BackendCapabilities> capabilities;
};

FoundBackend find_backend() {
    FoundBackend found;
    auto program = llama::locate_llama_server();
    if (!program) {
        core::log_warn(kRuntimeTarget, "no inference backend available", {{"error", program.error().display()}});
        return found;
    }
    core::log_info(kRuntimeTarget, "inference backend found", {{"version", program->version}, {"path", program->path}});
    auto capabilities = llama::probe_backend_capabilities(*program);
    if (capabilities)
        found.capabilities = std::move(*capabilities);
    else
        core::log_warn(kRuntimeTarget, "cannot read the backend's options",
                       {{"error", capabilities.error().display()}});
    found.program = std::move(*program);
    return found;
}

} // namespace

core::Result<PreparedRuntime> prepare_runtime(std::filesystem::path const& models_dir) {
    std::error_code error;
    std::filesystem::create_directories(models_dir, error);
    if (error)
        return core::fail(core::CoreError::io(
            fmt::format("cannot create {}: {}", core::lossy_utf8(models_dir.native()), core::os_error_text(error))));
    remove_abandoned_imports(models_dir);
    auto store = std::make_shared<models::ModelProvider>(models_dir);
    auto hardware = hardware::measure_hardware();
    auto backend = find_backend();
    auto runtime = std::make_shared<llama::InferenceRuntime>(store, std::move(hardware), std::move(backend.program),
                                                             std::move(backend.capabilities));
    return PreparedRuntime{std::move(store), std::move(runtime)};
}

core::Result<std::shared_ptr<AppState>> new_app_state(AppPaths paths, storage::SharedDatabase database,
                                                      std::optional<PreparedRuntime> prepared) {
    auto runtime = prepared ? std::move(*prepared) : TRY(prepare_runtime(paths.models));
    auto state = std::make_shared<AppState>();
    state->host_api_version = std::string(kPluginHostApiVersion);
    // The plug-in registry is restored from paths.plugins here once plug-ins exist; its failure
    // will fail this step.
    auto settings = TRY(storage::load_settings(*database));
    TRY_VOID(storage::store_settings(*database, settings));
    llama::apply_settings_to_runtime(*runtime.runtime, settings);
    if (settings.auto_load_last_model && settings.selected_model_id)
        TRY_VOID(runtime.runtime->set_dormant_model(*settings.selected_model_id));
    // The voice state (made with paths.speech) and the folder agent's state (its grants reloaded, a
    // failure only a warning) join here with their subsystems.
    state->paths = std::move(paths);
    state->database = std::move(database);
    state->runtime = std::move(runtime.runtime);
    state->model_store = std::move(runtime.model_store);
    state->chat_turns = std::make_shared<llama::ChatTurns>(state->runtime, state->database);
    return state;
}

core::Status setup_app(DesktopApp& app, SetupOptions options) {
    keep_instance_guard(app, std::move(options.instance_guard));
    app.handle().set_window_title(fmt::format("Quelvarn {}", core::product_version()));

    auto data_dir = options.data_dir ? core::Result<std::filesystem::path>(*options.data_dir) : default_data_dir();
    if (!data_dir)
        return core::fail(fatal("cannot resolve the application data directory", data_dir.error()));
    // The window's data folder is the default one, so sharing the default model folders changes nothing.
    auto paths = app_paths_for(*data_dir);
    core::log_info(kTarget, "starting Quelvarn", {{"data_dir", paths.data_dir}});
    if (auto created = create_app_dirs(paths); !created)
        return core::fail(fatal("cannot create the data directories", created.error()));

    llama::stop_stale_backends(paths.data_dir);

    auto database = storage::open_shared_database(paths.database_file);
    if (!database)
        return core::fail(fatal("cannot open the database", database.error()));
    auto settings = storage::load_settings(**database);
    if (!settings)
        return core::fail(fatal("cannot read the settings", settings.error()));

    auto const default_models = paths.models;
    paths = apply_chosen_models_dir(std::move(paths), settings->models_dir);
    if (auto created = create_app_dirs(paths); !created)
        return core::fail(fatal("cannot create the models directory", created.error()));
    if (paths.models != default_models)
        core::log_info(kTarget, "using a chosen models folder", {{"models_dir", paths.models}});

    auto prepared = prepare_runtime(paths.models);
    if (!prepared)
        return core::fail(fatal("cannot prepare the AI runtime", prepared.error()));
    // The plug-ins' DesktopHost (application handle, database, runtime) is made here once they exist.

    auto state = new_app_state(std::move(paths), std::move(*database), std::move(*prepared));
    if (!state)
        return core::fail(fatal("cannot initialize application state", state.error()));

    auto threads = std::make_shared<StartupThreads>();
    threads->hardware_monitor = start_hardware_monitor((*state)->runtime);
    auto recovery = start_recovery_thread((*state)->runtime);
    if (!recovery)
        return core::fail(fatal("cannot start the model recovery", recovery.error()));
    threads->recovery = std::move(*recovery);
    app.registry().put(std::move(threads));
    // TODO(#9): remove abandoned partial downloads in the model store's folder.
    // A voice clip left by an earlier run is removed here once voice input exists.

    app.registry().put(std::move(*state));
    return {};
}

} // namespace quelvarn::desktop::state
