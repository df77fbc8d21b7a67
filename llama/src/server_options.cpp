/*
 * Builds the backend's command line from a server plan and reads its /props answer. Model, host
 * and port are always passed; every tuning flag is passed only when the probed capabilities accept
 * it, and a refused flag is added to dropped for the caller to report. parse_props reads the
 * context size and the model path from either of the two places where they can appear.
 */
#include <llama/server.h>

#include <fmt/format.h>

#include <core/json.h>

namespace quelvarn::llama {

namespace {

void push_server_arg(std::vector<std::string>& args, std::string_view name, std::optional<std::string> value = {}) {
    args.emplace_back(name);
    if (value)
        args.push_back(std::move(*value));
}

// A flag the backend does not accept is recorded by name only, without its value.
void push_probed_server_arg(std::vector<std::string>& args, std::vector<std::string>& dropped,
                            BackendCapabilities const& capabilities, std::string_view name,
                            std::optional<std::string> value = {}) {
    if (accepts_flag(capabilities, name))
        push_server_arg(args, name, std::move(value));
    else
        dropped.emplace_back(name);
}

} // namespace

std::vector<std::string> server_arguments(BackendCapabilities const& capabilities,
                                          std::filesystem::path const& model_path, std::uint16_t port,
                                          ServerPlan const& plan, std::vector<std::string>& dropped) {
    std::vector<std::string> args;
    push_server_arg(args, "--model", model_path.string());
    push_server_arg(args, "--host", "127.0.0.1");
    push_server_arg(args, "--port", std::to_string(port));
    push_probed_server_arg(args, dropped, capabilities, "--ctx-size", std::to_string(plan.context_length));
    push_probed_server_arg(args, dropped, capabilities, "--n-gpu-layers", std::to_string(plan.gpu_layers));
    push_probed_server_arg(args, dropped, capabilities, "--threads", std::to_string(plan.threads));
    push_probed_server_arg(args, dropped, capabilities, "--batch-size", std::to_string(plan.batch_size));
    push_probed_server_arg(args, dropped, capabilities, "--ubatch-size", std::to_string(plan.ubatch_size));
    // One parallel slot, so the whole context serves a single request.
    push_probed_server_arg(args, dropped, capabilities, "--parallel", "1");
    push_probed_server_arg(args, dropped, capabilities, "--no-webui");
    push_probed_server_arg(args, dropped, capabilities, "--no-slots");
    if (plan.flash_attention)
        push_probed_server_arg(args, dropped, capabilities, "--flash-attn", "on");
    // f16 is never passed. Any other cache type needs both the k and v flags; if either is
    // refused, neither is passed and only "--cache-type-k" is recorded as dropped.
    if (plan.kv_cache_type != "f16") {
        if (accepts_flag(capabilities, "--cache-type-k") && accepts_flag(capabilities, "--cache-type-v")) {
            push_server_arg(args, "--cache-type-k", plan.kv_cache_type);
            push_server_arg(args, "--cache-type-v", plan.kv_cache_type);
        } else {
            dropped.emplace_back("--cache-type-k");
        }
    }
    return args;
}

// n_ctx comes from default_generation_settings when present, and from the top level otherwise; an
// unreadable value is ignored. The model path comes from the top-level "model_path", or else from
// the settings' "model", and only a string is used. Only invalid JSON fails.
core::Result<ServerProps> parse_props(std::string_view body) {
    auto json = core::parse_json_strict(body);
    if (!json)
        return core::fail(core::CoreError::runtime(fmt::format("unreadable /props response: {}", json.error().text)));
    ServerProps props;
    auto const* settings = core::find_member(*json, "default_generation_settings");
    auto const* n_ctx = settings ? core::find_member(*settings, "n_ctx") : nullptr;
    if (!n_ctx)
        n_ctx = core::find_member(*json, "n_ctx");
    if (n_ctx)
        if (auto value = core::read_integer<std::uint32_t>(*n_ctx, "n_ctx"))
            props.n_ctx = *value;
    auto const* model_path = core::find_member(*json, "model_path");
    if (!model_path && settings)
        model_path = core::find_member(*settings, "model");
    if (model_path && model_path->is_string())
        props.model_path = model_path->get<std::string>();
    return props;
}

core::Result<ServerProps> fetch_props(BackendClient const& client) {
    // Called without an explicit time limit, unlike the health polling during a start.
    auto answer = http_get(client, "/props");
    if (!answer)
        return core::fail(
            core::CoreError::runtime(fmt::format("the backend did not answer /props: {}", answer.error().text)));
    return parse_props(answer->body);
}

} // namespace quelvarn::llama
