// The six host functions: read the argument, lock the session, parse, admit, act through the HostBridge,
// record the outcome. A failure ends the plug-in's call with "{code}: {full text}".

#include <plugin_host/session.h>

#include <fmt/format.h>

#include <core/json.h>
#include <core/text.h>

namespace quelvarn::plugin_host {

using core::CoreError;
using core::OrderedJson;
using core::Result;
using core::Status;
using plugins::Permission;

namespace {

// Longer log messages are cut to this many characters before they reach the bridge.
constexpr std::size_t kMaxLogMessageCharacters = 2000;
// A stored value of 65,537 bytes or more is refused and recorded as a failed call.
constexpr std::size_t kMaxStoredValueBytes = 65'536;

// The text "{interface code}: {display text}" becomes the failure that ends the plug-in's call.
engine::HostReply failure_reply(CoreError const& error) {
    return {false, fmt::format("{}: {}", core::interface_error_code(error), error.display())};
}

// An absent member and a JSON null both give an empty value; a number, object or array fails.
Result<std::optional<std::string>> optional_text(OrderedJson const& object, std::string_view key) {
    auto const* member = core::find_member(object, key);
    if (!member || member->is_null())
        return std::optional<std::string>();
    if (!member->is_string())
        return core::fail(CoreError::invalid_input(fmt::format("`{}` must be a string", key)));
    return std::optional<std::string>(member->get<std::string>());
}

// A non-string member fails inside optional_text; then {} gives "missing field `prompt`" and
// {"prompt":null} gives "`prompt` must be a string".
Result<std::string> required_text(OrderedJson const& object, std::string_view key) {
    auto text = TRY(optional_text(object, key));
    if (!core::find_member(object, key))
        return core::fail(CoreError::invalid_input(fmt::format("missing field `{}`", key)));
    if (!text)
        return core::fail(CoreError::invalid_input(fmt::format("`{}` must be a string", key)));
    return std::move(*text);
}

// A document that parses but is an array, string or number is refused as well.
Result<OrderedJson> parse_object(std::string_view text) {
    auto json = TRY(core::parse_ordered_json_strict(text));
    if (!json.is_object())
        return core::fail(CoreError::invalid_input("expected a JSON object"));
    return json;
}

Result<llama::InferRequest> parse_infer_request(std::string_view text) {
    auto json = TRY(parse_object(text));
    llama::InferRequest request;
    request.prompt = TRY(required_text(json, "prompt"));
    request.system = TRY(optional_text(json, "system"));
    // A null max_tokens or temperature counts as unset; max_tokens must read as a 32-bit unsigned
    // integer.
    if (auto const* max_tokens = core::find_member(json, "max_tokens"); max_tokens && !max_tokens->is_null())
        request.max_tokens = TRY(core::read_integer<std::uint32_t>(*max_tokens, "`max_tokens`"));
    if (auto const* temperature = core::find_member(json, "temperature"); temperature && !temperature->is_null()) {
        if (!temperature->is_number())
            return core::fail(CoreError::invalid_input("`temperature` must be a number"));
        // Any JSON number is accepted and converted to float.
        request.temperature = temperature->get<float>();
    }
    return request;
}

struct Entry {
    std::optional<std::string> level;
    std::string message;
};

// Drops the error text on any problem, so that log can fall back to the raw argument.
std::optional<Entry> parse_entry(std::string_view text) {
    auto json = parse_object(text);
    if (!json)
        return std::nullopt;
    auto level = optional_text(*json, "level");
    auto message = required_text(*json, "message");
    if (!level || !message)
        return std::nullopt;
    return Entry{std::move(*level), std::move(*message)};
}

// Unknown or missing levels, such as "trace", log at Info.
PluginLogLevel log_level(std::optional<std::string> const& level) {
    if (level == "debug")
        return PluginLogLevel::Debug;
    if (level == "warn")
        return PluginLogLevel::Warn;
    if (level == "error")
        return PluginLogLevel::Error;
    return PluginLogLevel::Info;
}

engine::HostReply log(PluginSession& session, std::string const& argument) {
    auto entry = parse_entry(argument);
    // {"level":"warn","message":"x"} logs "x" at Warn; an argument that is not such an object,
    // like "hello", is logged whole at Info.
    auto level = log_level(entry ? entry->level : std::nullopt);
    std::string_view message = entry ? std::string_view(entry->message) : std::string_view(argument);
    // Parsing never fails this call, so admission is its first refusal point; a successful log
    // replies with empty bytes.
    if (auto admitted = admit_host_call(session, "quelvarn_log", std::nullopt); !admitted)
        return failure_reply(admitted.error());
    auto cut = core::first_scalars(message, kMaxLogMessageCharacters);
    auto result = record_host_outcome(session, "quelvarn_log", session.host->log(session.plugin_id, level, cut));
    return result ? engine::HostReply{} : failure_reply(result.error());
}

std::string infer_reply_json(InferReply const& reply) {
    OrderedJson json = OrderedJson::object();
    json["text"] = reply.text;
    json["stop_reason"] = std::string(llama::stop_reason_name(reply.stop_reason));
    json["mock"] = reply.mock;
    return core::dump_compact(json);
}

engine::HostReply infer(PluginSession& session, std::string const& argument) {
    auto request = parse_infer_request(argument);
    // A request that does not parse ends the call before admission, so nothing is recorded for it.
    if (!request)
        return {false, fmt::format("invalid_input: infer request: {}", request.error().text)};
    if (auto admitted = admit_host_call(session, "quelvarn_infer", Permission::AiInference); !admitted)
        return failure_reply(admitted.error());
    // With the default budget of 8, the ninth admitted inference is recorded as throttled and
    // fails as permission denied.
    if (session.inference_calls >= session.limits.max_inference_calls) {
        session.host_calls.push_back({"quelvarn_infer", HostCallThrottled{}});
        return failure_reply(
            CoreError::permission_denied(fmt::format("plugin {} exceeded its budget of {} inference calls",
                                                     session.plugin_id, session.limits.max_inference_calls)));
    }
    // Counted before validation and the bridge call, so a request that then fails still uses up
    // budget.
    session.inference_calls += 1;
    std::string reply_text;
    auto outcome = [&]() -> Status {
        auto checked = TRY(llama::validate_infer_request(std::move(*request)));
        // The token ceiling applies both ways: a request of 4096 or none becomes 2048, and 100
        // stays 100.
        checked.max_tokens =
            std::min(checked.max_tokens.value_or(session.limits.max_tokens), session.limits.max_tokens);
        auto reply = TRY(session.host->infer_before_deadline(session.plugin_id, checked, session.deadline));
        // Once any reply is mock the session keeps the flag for the rest of the run.
        if (reply.mock)
            session.used_mock = true;
        reply_text = infer_reply_json(reply);
        return {};
    }();
    // Validation and bridge failures are recorded as failed host calls, and the first one's text
    // is kept.
    if (auto recorded = record_host_outcome(session, "quelvarn_infer", outcome); !recorded)
        return failure_reply(recorded.error());
    return {true, std::move(reply_text)};
}

// Admission comes first here, so a bad key is checked inside the recorded outcome and shows as a
// failed call.
engine::HostReply storage_get(PluginSession& session, std::string const& argument) {
    if (auto admitted = admit_host_call(session, "quelvarn_storage_get", Permission::StorageLocal); !admitted)
        return failure_reply(admitted.error());
    std::optional<std::string> value;
    auto outcome = [&]() -> Status {
        auto key = TRY(check_storage_key(argument));
        value = TRY(session.host->storage_get(session.plugin_id, key));
        return {};
    }();
    if (auto recorded = record_host_outcome(session, "quelvarn_storage_get", outcome); !recorded)
        return failure_reply(recorded.error());
    // The reply is an object with a single member, value, built from the optional lookup result.
    OrderedJson json = OrderedJson::object();
    json["value"] = core::json_or_null(value);
    return {true, core::dump_compact(json)};
}

// The quota test and the write; run by the HostBridge as one step.
Status store_within_quota(PluginSession& session, std::string const& key, std::string const& value) {
    auto& host = *session.host;
    // When the bridge cannot measure usage the quota test is skipped and the write goes ahead.
    if (auto used = host.storage_bytes_used(session.plugin_id)) {
        auto old_value = TRY(host.storage_get(session.plugin_id, key));
        std::uint64_t base = *used;
        // The old entry's bytes are taken out first: 100 used, key "k" with a 9-byte old value
        // gives base 90, and a 20-byte new value needs 90 + 1 + 20 = 111 within the quota.
        if (old_value) {
            auto old_bytes = key.size() + old_value->size();
            base = base > old_bytes ? base - old_bytes : 0;
        }
        if (base + key.size() + value.size() > session.limits.storage_quota_bytes)
            return core::fail(CoreError::invalid_input(
                fmt::format("plugin storage is full ({} bytes allowed)", session.limits.storage_quota_bytes)));
    }
    return host.storage_set(session.plugin_id, key, value);
}

engine::HostReply storage_set(PluginSession& session, std::string const& argument) {
    auto pair = [&]() -> Result<std::pair<std::string, std::string>> {
        auto json = TRY(parse_object(argument));
        auto key = TRY(required_text(json, "key"));
        auto value = TRY(required_text(json, "value"));
        return std::pair(std::move(key), std::move(value));
    }();
    // A malformed pair ends the call before admission and is not recorded.
    if (!pair)
        return {false, fmt::format("invalid_input: storage pair: {}", pair.error().text)};
    if (auto admitted = admit_host_call(session, "quelvarn_storage_set", Permission::StorageLocal); !admitted)
        return failure_reply(admitted.error());
    auto const& [key, value] = *pair;
    auto outcome = [&]() -> Status {
        TRY(check_storage_key(key));
        if (value.size() > kMaxStoredValueBytes)
            return core::fail(
                CoreError::invalid_input(fmt::format("stored value must be at most {} bytes", kMaxStoredValueBytes)));
        // The quota test and write run as one step under the bridge's transaction, so two runs
        // cannot both pass the quota on the same figures.
        return session.host->storage_transaction(session.plugin_id,
                                                 [&] { return store_within_quota(session, key, value); });
    }();
    auto recorded = record_host_outcome(session, "quelvarn_storage_set", outcome);
    return recorded ? engine::HostReply{} : failure_reply(recorded.error());
}

engine::HostReply clipboard_read(PluginSession& session) {
    if (auto admitted = admit_host_call(session, "quelvarn_clipboard_read", Permission::ClipboardRead); !admitted)
        return failure_reply(admitted.error());
    std::string text;
    auto outcome = [&]() -> Status {
        text = TRY(session.host->clipboard_read(session.plugin_id));
        return {};
    }();
    if (auto recorded = record_host_outcome(session, "quelvarn_clipboard_read", outcome); !recorded)
        return failure_reply(recorded.error());
    // The clipboard text is returned as raw bytes, not wrapped in JSON.
    return {true, std::move(text)};
}

engine::HostReply clipboard_write(PluginSession& session, std::string const& argument) {
    if (auto admitted = admit_host_call(session, "quelvarn_clipboard_write", Permission::ClipboardWrite); !admitted)
        return failure_reply(admitted.error());
    // The argument is written to the clipboard as is, with no parsing.
    auto recorded = record_host_outcome(session, "quelvarn_clipboard_write",
                                        session.host->clipboard_write(session.plugin_id, argument));
    return recorded ? engine::HostReply{} : failure_reply(recorded.error());
}

} // namespace

engine::HostReply call_host_function(SharedSession const& shared, std::string_view name, std::string const& argument) {
    // The lock is held for the whole host function, bridge calls and inference included.
    auto guard = shared->lock();
    // A poisoned session fails the call without recording anything.
    if (!guard)
        return {false, "session poisoned"};
    auto& session = **guard;
    if (name == "quelvarn_log")
        return log(session, argument);
    if (name == "quelvarn_infer")
        return infer(session, argument);
    if (name == "quelvarn_storage_get")
        return storage_get(session, argument);
    if (name == "quelvarn_storage_set")
        return storage_set(session, argument);
    if (name == "quelvarn_clipboard_read")
        return clipboard_read(session);
    if (name == "quelvarn_clipboard_write")
        return clipboard_write(session, argument);
    // Names outside the six fail the call and are not recorded.
    return {false, fmt::format("unknown host function {}", name)};
}

} // namespace quelvarn::plugin_host
