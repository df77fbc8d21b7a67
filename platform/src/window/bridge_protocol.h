#pragma once
// The page bridge's wire forms: the message the bridge script posts, the reply envelope it unpacks
// and the script that delivers an event. Pure functions; any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <core/error.h>
#include <platform/app_handle.h>

namespace quelvarn::platform {

struct BridgeRequest {
    std::int64_t id = 0;
    std::string command;
    nlohmann::json args; // always an object
};

// Reads {id, command, args} (args may be absent or null); the failure text goes back to the page.
[[nodiscard]] core::Result<BridgeRequest> parse_bridge_request(std::string_view json_text);

// {"ok":true,"value":…} or {"ok":false,"error":…}; the bridge script resolves or rejects with it.
std::string reply_envelope(CommandReply const& reply);

// A reply with the framework's own failure: a plain string.
CommandReply framework_failure(std::string text);

inline constexpr std::string_view kShellPrefix = "shell:";

// The script that hands one event to the page's listeners.
std::string emit_script(std::string_view event, nlohmann::ordered_json const& payload);

} // namespace quelvarn::platform
