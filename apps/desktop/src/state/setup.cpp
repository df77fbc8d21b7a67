#include <desktop/state/setup.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include <core/log.h>
#include <core/platform_info.h>
#include <core/text.h>
#include <storage/settings.h>

namespace quelvarn::desktop::state {

namespace {

constexpr std::string_view kTarget = "quelvarn_desktop";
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

} // namespace

core::Status prepare_runtime(std::filesystem::path const& models_dir) {
    std::error_code error;
    std::filesystem::create_directories(models_dir, error);
    if (error)
        return core::fail(core::CoreError::io(
            fmt::format("cannot create {}: {}", core::lossy_utf8(models_dir.native()), core::os_error_text(error))));
    remove_abandoned_imports(models_dir);
    // TODO(#11): make the model store, measure the hardware, look for and probe llama-server and
    // build the runtime; this returns the store and runtime handles then.
    return {};
}

core::Result<std::shared_ptr<AppState>> new_app_state(AppPaths paths, storage::SharedDatabase database) {
    auto state = std::make_shared<AppState>();
    state->host_api_version = std::string(kPluginHostApiVersion);
    // The plug-in registry is restored from paths.plugins here once plug-ins exist; its failure
    // will fail this step.
    auto settings = TRY(storage::load_settings(*database));
    TRY_VOID(storage::store_settings(*database, settings));
    // TODO(#11): apply the settings to the runtime and, when auto_load_last_model is set with a
    // selected model, leave the runtime dormant with it for the recovery thread.
    // The voice state (made with paths.speech) and the folder agent's state (its grants reloaded, a
    // failure only a warning) join here with their subsystems.
    state->paths = std::move(paths);
    state->database = std::move(database);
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

    // TODO(#10): stop the inference servers that earlier processes left running (stop_stale_backends).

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

    if (auto prepared = prepare_runtime(paths.models); !prepared)
        return core::fail(fatal("cannot prepare the AI runtime", prepared.error()));
    // The plug-ins' DesktopHost (application handle, database, runtime) is made here once they exist.

    auto state = new_app_state(std::move(paths), std::move(*database));
    if (!state)
        return core::fail(fatal("cannot initialize application state", state.error()));

    // TODO(#11): start the hardware monitor and the start-up recovery thread with the runtime.
    // TODO(#9): remove abandoned partial downloads in the model store's folder.
    // A voice clip left by an earlier run is removed here once voice input exists.

    app.registry().put(std::move(*state));
    return {};
}

} // namespace quelvarn::desktop::state
