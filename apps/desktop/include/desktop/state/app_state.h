#pragma once
// The one value through which every command reaches the back end's services. Built once by the
// setup hook, registered in the application's state registry, never replaced; any thread may read
// it, and each member says how it is shared.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <llama/chat_turns.h>
#include <llama/runtime.h>
#include <models/model_store.h>
#include <storage/database.h>

#include <desktop/paths.h>

namespace quelvarn::desktop::state {

// The type path that failures name when the state is looked up before it is registered.
inline constexpr std::string_view kAppStateTypePath = "quelvarn_desktop::state::AppState";

// The plug-in host API version this build offers to plug-ins.
inline constexpr std::string_view kPluginHostApiVersion = "0.2.0";

// Fields that later subsystems need (plug-in registry and host, inference runtime, model store and
// hub, downloads, documents, voice, folder agent, plug-in limits) join this record as they are built.
struct AppState {
    // The default data folder's paths with the chosen models folder applied.
    AppPaths paths;
    // The process's one database connection behind its lock.
    storage::SharedDatabase database;
    std::string host_api_version;
    // The one inference runtime of the process; long jobs keep their own copy of the handle.
    std::shared_ptr<llama::InferenceRuntime> runtime;
    // The models folder, the same store the runtime reads.
    std::shared_ptr<models::ModelProvider> model_store;
    // Serialises every read-change-write of the settings record; always taken before the database
    // lock, never while holding it.
    std::mutex settings_lock;
    // The chat turns over this runtime and database: the conversations with an answer in progress
    // and the answer threads.
    std::shared_ptr<llama::ChatTurns> chat_turns;
};

} // namespace quelvarn::desktop::state
