/*
 * Parses the messages the page bridge posts and builds the text sent back to the page.
 * parse_bridge_request requires a JSON object with an integer id, a non-empty string command and
 * an object args, where an absent or null args becomes {}. Each violation becomes an invalid-input
 * error. reply_envelope wraps a CommandReply under "value" or "error", and emit_script builds the
 * JavaScript call that hands an event to the page's listeners.
 */
#include "bridge_protocol.h"

#include <core/json.h>
#include <core/text.h>

namespace quelvarn::platform {

core::Result<BridgeRequest> parse_bridge_request(std::string_view json_text) {
    auto message = TRY(core::parse_json_strict(json_text));
    if (!message.is_object())
        return core::fail(core::CoreError::invalid_input("a bridge message must be an object"));
    BridgeRequest request;
    auto const* id = core::find_member(message, "id");
    if (!id)
        return core::fail(core::CoreError::invalid_input("a bridge message needs an id"));
    request.id = TRY(core::read_integer<std::int64_t>(*id, "the message id"));
    auto const* command = core::find_member(message, "command");
    // A command that is missing, not a string, or the empty string "" is rejected.
    if (!command || !command->is_string() || command->get_ref<std::string const&>().empty())
        return core::fail(core::CoreError::invalid_input("a bridge message needs a command name"));
    request.command = command->get<std::string>();
    // The arguments are moved out, never copied: a copy walks the whole value once more.
    auto args = message.find("args");
    // Only an object is accepted: args [1,2] or "x" fails with an error quoting the command.
    if (args == message.end() || args->is_null())
        request.args = nlohmann::json::object();
    else if (args->is_object())
        request.args = std::move(*args);
    else
        return core::fail(core::CoreError::invalid_input("the arguments of " + core::excerpt(request.command) +
                                                         " must be an object"));
    return request;
}

std::string reply_envelope(CommandReply const& reply) {
    nlohmann::ordered_json envelope;
    envelope["ok"] = reply.ok;
    // ordered_json keeps "ok" first, as in {"ok":false,"error":"no such command"}.
    envelope[reply.ok ? "value" : "error"] = reply.value;
    return core::dump_compact(envelope);
}

CommandReply framework_failure(std::string text) {
    return {false, nlohmann::ordered_json(std::move(text))};
}

// The guard makes the script do nothing on a page without the bridge. Event "saved" with payload
// {"n":1} gives window.__QUELVARN_BRIDGE__ && window.__QUELVARN_BRIDGE__.__emit("saved",{"n":1});
std::string emit_script(std::string_view event, nlohmann::ordered_json const& payload) {
    // JSON text is a valid JavaScript expression, so the values cannot break out of the call.
    return "window.__QUELVARN_BRIDGE__ && window.__QUELVARN_BRIDGE__.__emit(" +
           core::dump_compact(nlohmann::json(std::string(event))) + "," + core::dump_compact(payload) + ");";
}

} // namespace quelvarn::platform
