/*
 * Builds the plain-text diagnostics report. build_diagnostics_report reads each source once into a
 * ReportInputs, and render_diagnostics_report writes a fixed header and then blocks in a fixed
 * order: hardware, Linux, runtime, models and plug-ins, settings, and the data folder. Labelled
 * values go through line, which masks secrets and escapes control characters, while a source that
 * failed to read becomes one "unreadable: {code}" line with no message. The debug_* helpers turn
 * runtime states and enums into debug-form text, mostly by indexing a name table with the enum's
 * numeric value.
 */
#include <support/diagnostics_report.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>

#include <agent/redaction.h>
#include <core/platform_info.h>
#include <core/text.h>
#include <models/model_store.h>
#include <plugins/manifest.h>

#include <support/support_text.h>

namespace quelvarn::support {

namespace {

// Values can come from outside (server output, file and folder names, system texts): secrets are
// masked and control characters escaped, so each value stays on its line and gives nothing away.
std::string report_value(std::string_view value) {
    // Redaction runs on the raw value, and control characters are escaped only afterwards.
    return core::escape_control_characters(agent::redact_text(value));
}

// A labelled line: the label padded to 17 columns, then the value.
void line(std::string& out, std::string_view label, std::string_view value) {
    // The label is left-aligned and padded with blanks to 17 columns, so "kernel" is followed by
    // 11 blanks and the 16-letter "memory available" by one; a longer label would not be cut.
    fmt::format_to(std::back_inserter(out), "{:<17}{}\n", label, report_value(value));
}

std::string megabytes(std::optional<std::uint64_t> bytes) {
    // Integer division by 1,048,576 rounds down, so 1,500,000 bytes reads "1 MB" and 1,000,000
    // bytes reads "0 MB"; an absent size reads "unknown".
    return bytes ? fmt::format("{} MB", *bytes / 1'048'576) : std::string("unknown");
}

// A text as a debug form writes it: quoted, with backslash escapes.
std::string debug_text(std::string_view text) {
    std::string out = "\"";
    // Bytes are read as unsigned, so UTF-8 bytes of 0x80 and above are neither below 0x20 nor 0x7f
    // and pass through unchanged.
    for (unsigned char c : core::escape_quotes(text)) {
        switch (c) {
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            if (c < 0x20 || c == 0x7f)
                fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
            else
                out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string_view debug_pressure(hardware::MemoryPressure pressure) {
    // The table is indexed by the enum's numeric value, so its order must follow the enum's
    // declaration order; the same holds for the other name tables below.
    constexpr std::array<std::string_view, 4> names = {"Normal", "Warning", "Critical", "Unknown"};
    return names[static_cast<std::size_t>(pressure)];
}

std::string_view debug_accelerator(hardware::Accelerator accelerator) {
    constexpr std::array<std::string_view, 5> names = {"Cpu", "Metal", "Cuda", "Vulkan", "DirectMl"};
    return names[static_cast<std::size_t>(accelerator)];
}

std::string_view debug_thinking(models::ThinkingSupport support) {
    constexpr std::array<std::string_view, 4> names = {"Unknown", "No", "Optional", "Always"};
    return names[static_cast<std::size_t>(support)];
}

std::string_view debug_language(storage::Language language) {
    // Every value other than De is written as En.
    return language == storage::Language::De ? "De" : "En";
}

std::string_view debug_profile(core::PerformanceProfile profile) {
    constexpr std::array<std::string_view, 3> names = {"Eco", "Balanced", "Performance"};
    return names[static_cast<std::size_t>(profile)];
}

std::string_view debug_policy(core::MemoryPolicy policy) {
    constexpr std::array<std::string_view, 3> names = {"Safe", "Balanced", "Advanced"};
    return names[static_cast<std::size_t>(policy)];
}

// The first of Metal, Cuda, Vulkan, DirectMl present, else Cpu.
hardware::Accelerator leading_accelerator(std::vector<hardware::Accelerator> const& present) {
    // The order of this list decides the winner, not the order in present: {Vulkan, Cuda} gives
    // Cuda, and an empty list gives Cpu.
    for (auto wanted : {hardware::Accelerator::Metal, hardware::Accelerator::Cuda, hardware::Accelerator::Vulkan,
                        hardware::Accelerator::DirectMl})
        if (std::ranges::find(present, wanted) != present.end())
            return wanted;
    return hardware::Accelerator::Cpu;
}

std::string debug_loaded_model(llama::LoadedModel const& model) {
    return fmt::format("LoadedModel {{ model_id: {}, backend: {}, accelerator: {}, context_length: {}, gpu_layers: {}, "
                       "threads: {}, port: {}, pid: {}, loaded_at: {}, load_ms: {}, thinking: {} }}",
                       debug_text(model.model_id), debug_text(model.backend), debug_accelerator(model.accelerator),
                       model.context_length, model.gpu_layers, model.threads, model.port, model.pid, model.loaded_at,
                       model.load_ms, debug_thinking(model.thinking));
}

void hardware_block(std::string& out, hardware::HardwareProfile const& hardware) {
    // A "?" stands in when the logical core count is unknown.
    auto cores = hardware.cpu_cores_logical ? std::to_string(*hardware.cpu_cores_logical) : std::string("?");
    line(out, "cpu", fmt::format("{} ({} logical)", hardware.cpu_brand.value_or("unknown"), cores));
    line(out, "memory total", megabytes(hardware.total_memory_bytes));
    line(out, "memory available", megabytes(hardware.available_memory_bytes));
    line(out, "memory pressure", debug_pressure(hardware.memory_pressure));
    line(out, "power", debug_power_source(hardware.power_source));
    line(out, "accelerator", debug_accelerator(leading_accelerator(hardware.accelerators)));
    out += '\n';
}

void linux_block(std::string& out, LinuxFacts const& facts) {
    line(out, "distribution", facts.distribution);
    line(out, "kernel", facts.kernel);
    line(out, "session", facts.session);
    line(out, "sound server", facts.sound_server);
    line(out, "WebKitGTK", facts.webkit);
    line(out, "container", facts.container);
    out += '\n';
}

void runtime_block(std::string& out, ReportInputs const& inputs) {
    if (inputs.backend) {
        line(out, "backend", inputs.backend->version);
        line(out, "backend path", shorten_home_path(inputs.backend->path.string()));
    } else {
        line(out, "backend", "not found");
    }
    line(out, "runtime", debug_runtime_status(inputs.status));
    out += '\n';
}

void models_block(std::string& out, core::Result<std::vector<models::InstalledModel>> const& models) {
    if (!models) {
        // Only the interface error code is written, never the error's message.
        line(out, "models", fmt::format("unreadable: {}", core::interface_error_code(models.error())));
        return;
    }
    line(out, "models", std::to_string(models->size()));
    // Each model gets an indented line with its id, its size in MB and true or false for verified;
    // there is no blank line after it, so models and plug-ins form one paragraph.
    for (auto const& model : *models)
        fmt::format_to(std::back_inserter(out), "  {}  {}  verified={}\n", report_value(model.descriptor.id),
                       megabytes(model.descriptor.file_size_bytes), model.verified);
}

void plugins_block(std::string& out, core::Result<std::vector<plugins::InstalledPlugin>> const& plugins) {
    if (!plugins) {
        line(out, "plugins", fmt::format("unreadable: {}", core::interface_error_code(plugins.error())));
    } else {
        line(out, "plugins", std::to_string(plugins->size()));
        for (auto const& plugin : *plugins)
            fmt::format_to(std::back_inserter(out), "  {} {}  enabled={} compatible={}\n",
                           report_value(plugin.manifest.id), report_value(plugin.manifest.version), plugin.enabled,
                           plugin.compatible);
    }
    out += '\n';
}

void settings_block(std::string& out, core::Result<storage::AppSettings> const& settings) {
    if (!settings) {
        line(out, "settings", fmt::format("unreadable: {}", core::interface_error_code(settings.error())));
        return;
    }
    line(out, "language", debug_language(settings->language));
    line(out, "profile", debug_profile(settings->performance_profile));
    line(out, "memory policy", debug_policy(settings->memory_policy));
    // Only whether a folder was chosen is reported, never its path.
    line(out, "models folder", settings->models_dir ? "chosen by the user" : "default");
}

} // namespace

std::string debug_power_source(hardware::PowerSource const& power) {
    switch (power.kind) {
    case hardware::PowerSource::Kind::Ac:
        return "Ac";
    case hardware::PowerSource::Kind::Battery:
        return power.percent ? fmt::format("Battery {{ percent: Some({}) }}", *power.percent)
                             : std::string("Battery { percent: None }");
    case hardware::PowerSource::Kind::Unknown:
        break;
    }
    // Reached for Unknown and for any kind value the switch does not list.
    return "Unknown";
}

std::string debug_runtime_status(llama::RuntimeStatus const& status) {
    namespace rs = llama::runtime_state;
    // The alternatives are tried one by one, and whatever is left must be Failed; any other
    // alternative would make std::get throw.
    if (auto const* state = std::get_if<rs::NotConfigured>(&status))
        return fmt::format("NotConfigured {{ reason: {} }}", debug_text(state->reason));
    if (std::holds_alternative<rs::Idle>(status))
        return "Idle";
    if (auto const* state = std::get_if<rs::Dormant>(&status))
        return fmt::format("Dormant {{ model_id: {} }}", debug_text(state->model_id));
    if (auto const* state = std::get_if<rs::Loading>(&status))
        return fmt::format("Loading {{ model_id: {} }}", debug_text(state->model_id));
    if (auto const* state = std::get_if<rs::Ready>(&status))
        return fmt::format("Ready({})", debug_loaded_model(state->model));
    // Only the failure's code is written.
    return fmt::format("Failed {{ code: {} }}", debug_text(std::get<rs::Failed>(status).code));
}

std::string render_diagnostics_report(ReportInputs const& inputs) {
    std::string out = "Quelvarn diagnostics\nContains no chats, documents, folder names or file contents.\n\n";
    line(out, "version", core::product_version());
    line(out, "platform",
         fmt::format("{} {} ({})", core::target_os(), inputs.hardware.os_version.value_or(""), core::target_arch()));
    line(out, "database schema", fmt::format("v{}", storage::CURRENT_SCHEMA_VERSION));
    line(out, "host API", plugins::kHostApiVersion);
    out += '\n';
    hardware_block(out, inputs.hardware);
    linux_block(out, inputs.linux_facts);
    runtime_block(out, inputs);
    models_block(out, inputs.models);
    plugins_block(out, inputs.plugins);
    settings_block(out, inputs.settings);
    line(out, "data folder", shorten_home_path(inputs.data_dir.string()));
    return out;
}

std::string build_diagnostics_report(std::filesystem::path const& data_dir, storage::SettingsStore const& settings,
                                     plugins::PluginRegistry const& registry, std::filesystem::path const& models_dir,
                                     llama::InferenceRuntime& runtime, LinuxFacts const& linux_facts) {
    // A braced initializer evaluates its parts in the order written, so the runtime is asked
    // first, then the models folder, the registry and the settings; linux_facts arrives already
    // measured.
    return render_diagnostics_report({
        .hardware = runtime.hardware_snapshot(),
        .backend = runtime.program(),
        .status = runtime.runtime_status(),
        .models = models::list_installed(models_dir),
        .plugins = registry.scan_installed_plugins(),
        .settings = settings.load(),
        .data_dir = data_dir,
        .linux_facts = linux_facts,
    });
}

} // namespace quelvarn::support
