#pragma once
// AppState over a database of the test's own, made the way the window's start-up makes it (the
// settings stored back and applied to the runtime), without the rest of the start-up.

#include <memory>
#include <optional>

#include <core/error.h>
#include <plugins/install.h>
#include <storage/database.h>

#include <desktop/paths.h>
#include <desktop/services.h>
#include <desktop/state/app_state.h>
#include <desktop/state/setup.h>

namespace quelvarn::test {

// Without a runtime, one is prepared over paths.models as the application does. The plug-in registry
// is restored over paths.plugins; `handle` gives plug-ins a clipboard.
inline core::Result<std::shared_ptr<desktop::state::AppState>>
make_app_state(desktop::AppPaths paths, storage::SharedDatabase database,
               std::optional<desktop::PreparedRuntime> prepared = std::nullopt, platform::AppHandle* handle = nullptr) {
    auto runtime = prepared ? std::move(*prepared) : TRY(desktop::prepare_runtime(paths.models));
    auto registry = TRY(plugins::restore_plugins_for_cli(paths.plugins));
    desktop::Services services;
    services.paths = std::move(paths);
    services.database = std::move(database);
    services.settings = std::make_shared<storage::SettingsStore>(services.database);
    services.downloads = desktop::make_download_jobs(services.paths.models, services.settings);
    services.model_store = std::move(runtime.model_store);
    services.runtime = std::move(runtime.runtime);
    services.plugin_registry = std::make_shared<plugins::PluginRegistry>(std::move(registry));
    TRY_VOID(desktop::apply_settings_at_start(services, {.starter = desktop::Starter::Window}));
    desktop::attach_plugin_host(services, handle);
    return desktop::state::new_app_state(std::move(services));
}

} // namespace quelvarn::test
