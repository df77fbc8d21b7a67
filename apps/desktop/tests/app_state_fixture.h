#pragma once
// AppState over a database of the test's own, made the way the window's start-up makes it (the
// settings stored back and applied to the runtime), without the rest of the start-up.

#include <memory>
#include <optional>

#include <core/error.h>
#include <storage/database.h>

#include <desktop/paths.h>
#include <desktop/services.h>
#include <desktop/state/app_state.h>
#include <desktop/state/setup.h>

namespace quelvarn::test {

// Without a runtime, one is prepared over paths.models as the application does.
inline core::Result<std::shared_ptr<desktop::state::AppState>>
make_app_state(desktop::AppPaths paths, storage::SharedDatabase database,
               std::optional<desktop::PreparedRuntime> prepared = std::nullopt) {
    auto runtime = prepared ? std::move(*prepared) : TRY(desktop::prepare_runtime(paths.models));
    auto downloads = desktop::make_download_jobs(paths.models);
    desktop::Services services{std::move(paths), std::move(database), std::move(runtime.model_store),
                               std::move(runtime.runtime), std::move(downloads)};
    TRY_VOID(desktop::apply_settings_at_start(services, {.starter = desktop::Starter::Window}));
    return desktop::state::new_app_state(std::move(services));
}

} // namespace quelvarn::test
