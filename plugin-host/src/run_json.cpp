/*
 * Converts between the host's types and the JSON exchanged with plug-ins and callers.
 * write_capability_input builds what a plug-in reads, and read_reply strictly parses what it
 * answers. host_call_json, run_outcome_json and plugin_runtime_info_json describe a run and the
 * runtime to callers. OrderedJson keeps keys in insertion order, so each object's keys come out in
 * the order they are assigned here.
 */
#include <plugin_host/run.h>

#include <fmt/format.h>

#include <plugins/manifest.h>

namespace quelvarn::plugin_host {

using core::CoreError;
using core::OrderedJson;
using core::Result;

namespace {

// A missing member and a JSON null both give an empty optional. Any other non-string value is
// refused with a message that names the key.
Result<std::optional<std::string>> text_or_null(OrderedJson const& object, std::string_view key) {
    auto const* member = core::find_member(object, key);
    if (!member || member->is_null())
        return std::optional<std::string>();
    if (!member->is_string())
        return core::fail(CoreError::invalid_input(fmt::format("`{}` must be a string or null", key)));
    return std::optional<std::string>(member->get<std::string>());
}

} // namespace

// Always writes the same five keys in this order, and compact, without whitespace.
std::string write_capability_input(CapabilityInput const& input) {
    OrderedJson json = OrderedJson::object();
    json["capability"] = input.capability;
    json["input"] = input.input;
    json["options"] = input.options;
    json["locale"] = input.locale;
    json["host_api"] = input.host_api;
    return core::dump_compact(json);
}

// The reply must be one JSON object. Only "output" and "error" are looked up, so any other members
// are ignored. A null or missing "error" means none; an "error" object may lack either "code" or
// "message".
Result<Reply> read_reply(std::string_view bytes) {
    auto json = TRY(core::parse_ordered_json_strict(bytes));
    if (!json.is_object())
        return core::fail(CoreError::invalid_input("the reply must be a JSON object"));
    Reply reply;
    reply.output = TRY(text_or_null(json, "output"));
    auto const* error = core::find_member(json, "error");
    if (error && !error->is_null()) {
        if (!error->is_object())
            return core::fail(CoreError::invalid_input("`error` must be an object or null"));
        ReplyError reply_error;
        reply_error.code = TRY(text_or_null(*error, "code"));
        reply_error.message = TRY(text_or_null(*error, "message"));
        reply.error = std::move(reply_error);
    }
    return reply;
}

OrderedJson host_call_json(HostCall const& call) {
    OrderedJson json = OrderedJson::object();
    json["function"] = call.function;
    // Allowed and throttled calls become plain strings; a denied call becomes
    // {"denied":{"permission":…}}. Every other alternative takes the last branch and becomes
    // {"failed":{"code":…}}.
    json["outcome"] = std::visit(
        [](auto const& outcome) -> OrderedJson {
            using T = std::decay_t<decltype(outcome)>;
            if constexpr (std::is_same_v<T, HostCallAllowed>) {
                return "allowed";
            } else if constexpr (std::is_same_v<T, HostCallThrottled>) {
                return "throttled";
            } else if constexpr (std::is_same_v<T, HostCallDenied>) {
                OrderedJson inner = OrderedJson::object();
                inner["permission"] = outcome.permission;
                OrderedJson wrapped = OrderedJson::object();
                wrapped["denied"] = std::move(inner);
                return wrapped;
            } else {
                OrderedJson inner = OrderedJson::object();
                inner["code"] = outcome.code;
                OrderedJson wrapped = OrderedJson::object();
                wrapped["failed"] = std::move(inner);
                return wrapped;
            }
        },
        call.outcome);
    return json;
}

OrderedJson run_outcome_json(RunOutcome const& outcome) {
    OrderedJson json = OrderedJson::object();
    json["output"] = outcome.output;
    json["used_mock_ai"] = outcome.used_mock_ai;
    auto calls = OrderedJson::array();
    for (auto const& call : outcome.host_calls)
        calls.push_back(host_call_json(call));
    json["host_calls"] = std::move(calls);
    json["duration_ms"] = outcome.duration_ms;
    return json;
}

// Describes the host API and the limits to a caller. The function list comes from the same table
// used to bind host functions.
OrderedJson plugin_runtime_info_json(PluginLimits const& limits) {
    OrderedJson json = OrderedJson::object();
    json["host_api_version"] = std::string(plugins::kHostApiVersion);
    auto functions = OrderedJson::array();
    for (auto const& spec : host_function_specs()) {
        OrderedJson item = OrderedJson::object();
        item["name"] = std::string(spec.name);
        // A function that needs no permission, such as quelvarn_log, gets null here.
        item["permission"] = spec.permission ? OrderedJson(std::string(plugins::permission_name(*spec.permission)))
                                             : OrderedJson(nullptr);
        functions.push_back(std::move(item));
    }
    json["host_functions"] = std::move(functions);
    json["memory_limit_bytes"] = limits.memory_limit_bytes();
    json["timeout_ms"] = static_cast<std::uint64_t>(limits.call_timeout.count());
    json["max_host_calls"] = limits.max_host_calls;
    json["max_input_bytes"] = limits.max_input_bytes;
    json["max_output_bytes"] = limits.max_output_bytes;
    // Written as false whatever the host bridge does; the mock flag of an actual run is in
    // run_outcome_json.
    json["inference_is_mock"] = false;
    return json;
}

} // namespace quelvarn::plugin_host
