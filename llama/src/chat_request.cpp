/*
 * Turns a generation request into the JSON body of a streaming chat completion call, and turns a
 * backend's error answer into a CoreError. The options are clamped first, float options are
 * widened to doubles, and optional sampling fields are written only when they are set. Error
 * bodies are read leniently: a body that does not parse, a missing error object or a count of an
 * odd type still yields a plain message.
 */
#include <llama/chat_completion.h>

#include <cmath>

#include <fmt/format.h>

#include <core/json.h>
#include <core/text.h>

namespace quelvarn::llama {

namespace {

// The server reads single-precision options as doubles: 0.7 goes out as 0.699999988079071.
core::Json widened(float value) {
    // NaN and infinity have no JSON number form, so such an option is sent as null.
    if (!std::isfinite(value))
        return nullptr;
    return core::widened_f32(value);
}

core::Json messages_json(GenerationRequest const& request, GenerationOptions const& options) {
    core::Json messages = core::Json::array();
    // A system prompt that is empty or only white space is left out rather than sent as an empty
    // system message.
    if (options.system && !core::trim_white_space(*options.system).empty())
        messages.push_back({{"role", "system"}, {"content", *options.system}});
    for (auto const& message : request.messages)
        messages.push_back({{"role", core::role_text(message.role)}, {"content", message.content}});
    return messages;
}

// A whole number that is not negative, written without a fraction.
std::optional<std::uint64_t> whole_number(core::Json const* value) {
    // A null pointer means the member was absent.
    if (!value)
        return std::nullopt;
    if (value->is_number_unsigned())
        return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    if (value->is_number_float()) {
        auto number = value->get<double>();
        // 1.8e19 is below 2^64 (about 1.845e19), so the cast cannot overflow, and the floor check
        // rejects values such as 12.5.
        if (number >= 0 && number < 1.8e19 && std::floor(number) == number)
            return static_cast<std::uint64_t>(number);
    }
    return std::nullopt;
}

std::string string_member(core::Json const& object, std::string_view key) {
    auto const* value = core::find_member(object, key);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

} // namespace

std::string chat_request_body(GenerationRequest const& request) {
    // Every option read below comes from the clamped copy, never from request.options directly.
    auto const options = clamp_generation_options(request.options);
    core::Json body = core::Json::object(); // sorted keys, as the server's examples are written
    body["messages"] = messages_json(request, options);
    body["stream"] = true;
    // With usage included, the stream's chunks can report the prompt and completion token counts
    // that the stream reader records.
    body["stream_options"] = {{"include_usage", true}};
    body["temperature"] = widened(options.temperature);
    body["top_p"] = widened(options.top_p);
    body["repeat_penalty"] = widened(options.repeat_penalty);
    body["max_tokens"] = options.max_tokens;
    body["cache_prompt"] = true;
    if (!options.stop.empty())
        body["stop"] = options.stop;
    if (options.top_k)
        body["top_k"] = *options.top_k;
    if (options.min_p)
        body["min_p"] = widened(*options.min_p);
    if (options.presence_penalty)
        body["presence_penalty"] = widened(*options.presence_penalty);
    // The kwargs object is written only when at least one of its two fields is set, so a request
    // with neither sends no empty object.
    if (options.enable_thinking || options.reasoning_effort) {
        core::Json kwargs = core::Json::object();
        if (options.enable_thinking)
            kwargs["enable_thinking"] = *options.enable_thinking;
        if (options.reasoning_effort)
            kwargs["reasoning_effort"] = *options.reasoning_effort;
        body["chat_template_kwargs"] = std::move(kwargs);
    }
    return core::dump_compact(body);
}

core::CoreError describe_backend_error(bool has_status, std::uint16_t status, std::string_view body_text) {
    auto parsed = core::parse_json_strict(body_text);
    // A body that is not strict JSON is treated as null instead of failing the description.
    core::Json const body = parsed ? std::move(*parsed) : core::Json(nullptr);
    auto const* inner = core::find_member(body, "error");
    // Accepts both a wrapped {"error": {...}} body and the fields placed at the top level.
    core::Json const& error = inner ? *inner : body;
    auto const message = std::string(core::trim_white_space(string_member(error, "message")));
    auto const type = string_member(error, "type");

    // Either the type or the message text marks an overflow. Detail is added only when both counts
    // read as whole numbers, e.g. " (9000 tokens for a 4096-token context)". The ContextOverflow
    // case lets callers tell this error apart.
    if (type == "exceed_context_size_error" || message.find("exceeds the available context") != std::string::npos) {
        auto prompt = whole_number(core::find_member(error, "n_prompt_tokens"));
        auto context = whole_number(core::find_member(error, "n_ctx"));
        auto detail = prompt && context ? fmt::format(" ({} tokens for a {}-token context)", *prompt, *context) : "";
        auto overflow = core::CoreError::runtime("the text is too long for the model's context window" + detail);
        overflow.error_case = core::ErrorCase::ContextOverflow;
        return overflow;
    }
    // The status is mentioned only when it is known; errors sent inside the stream pass has_status
    // false.
    auto const status_part = has_status ? fmt::format(" with status {}", status) : std::string();
    if (!message.empty())
        return core::CoreError::runtime(
            fmt::format("the backend answered{}: {}", status_part, core::first_scalars(message, 300)));
    return core::CoreError::runtime("the backend answered" + status_part);
}

} // namespace quelvarn::llama
