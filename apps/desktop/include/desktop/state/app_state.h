#pragma once
// The one value through which every command reaches the back end's services. Built once by the
// setup hook, registered in the application's state registry, never replaced; any thread may read
// it, and each member says how it is shared.

#include <memory>
#include <string>
#include <string_view>

#include <llama/chat_turns.h>
#include <voice/dictation.h>

#include <desktop/folder_agent.h>
#include <desktop/services.h>

namespace quelvarn::desktop::state {

// The type path that failures name when the state is looked up before it is registered.
inline constexpr std::string_view kAppStateTypePath = "quelvarn_desktop::state::AppState";

// The services shared with the command line (paths, database, models folder, inference runtime and
// the subsystems that join them) come from build_services; the rest is the window's own.
struct AppState : Services {
    AppState() = default;
    AppState(AppState const&) = delete;
    AppState& operator=(AppState const&) = delete;
    // The exit handling stops the download workers; state built without it (tests) ends them here, before
    // the members below, which are destroyed before the services, go.
    ~AppState() { downloads.reset(); }

    std::string host_api_version;
    // The chat turns over this runtime and database: the conversations with an answer in progress
    // and the answer threads.
    std::shared_ptr<llama::ChatTurns> chat_turns;
    // The granted folders, the stop flag and the one-question-at-a-time flag of the folder agent.
    FolderAgent agent;
    // The free memory that dictation checks before it starts; measured on each call (tests replace it).
    voice::AvailableMemoryProbe available_memory;
};

} // namespace quelvarn::desktop::state
