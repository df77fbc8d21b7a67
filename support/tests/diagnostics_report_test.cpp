// The diagnostics report: its lines from gathered inputs, the sources read for real (a settings row
// that cannot be read) and the Linux facts from a fixture tree.

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <llama/runtime.h>
#include <models/model_store.h>
#include <storage/database.h>
#include <storage/statement.h>

#include <support/diagnostics_report.h>

#include <test_support/forked_child.h>
#include <test_support/temp_dir.h>

namespace quelvarn::support {
namespace {

namespace rs = llama::runtime_state;

LinuxFacts fixed_facts() {
    return {"Debian GNU/Linux 12 (bookworm)", "6.1.0-18-amd64", "wayland", "PipeWire", "2.44.1", "no limit"};
}

ReportInputs base_inputs() {
    hardware::HardwareProfile hardware;
    hardware.os_version = "12";
    hardware.cpu_brand = "Test CPU";
    hardware.cpu_cores_logical = 8;
    hardware.total_memory_bytes = 17'179'869'184;
    hardware.available_memory_bytes = 1'048'575;
    hardware.memory_pressure = hardware::MemoryPressure::Warning;
    hardware.power_source = hardware::PowerSource::battery(80);
    hardware.accelerators = {hardware::Accelerator::Cpu, hardware::Accelerator::Vulkan};
    models::InstalledModel sized;
    sized.descriptor.id = "tiny";
    sized.descriptor.file_size_bytes = 5 * 1'048'576 + 7;
    sized.verified = true;
    models::InstalledModel unsized;
    unsized.descriptor.id = "plain";
    plugins::InstalledPlugin plugin;
    plugin.manifest.id = "echo";
    plugin.manifest.version = "0.3.1";
    plugin.compatible = true;
    storage::AppSettings settings;
    settings.language = storage::Language::De;
    settings.performance_profile = core::PerformanceProfile::Eco;
    settings.memory_policy = core::MemoryPolicy::Advanced;
    return {
        .hardware = hardware,
        .backend = llama::BackendProgram{"/opt/llama/llama-server", "llama.cpp b6110"},
        .status = rs::Idle{},
        .models = std::vector{sized, unsized},
        .plugins = std::vector{plugin},
        .settings = settings,
        .data_dir = "/srv/data/com.quelvarn.desktop",
        .linux_facts = fixed_facts(),
    };
}

TEST(DiagnosticsReport, WholeReport) {
    test::ScopedEnv home("HOME", "/srv/data");
    EXPECT_EQ(render_diagnostics_report(base_inputs()), R"(Quelvarn diagnostics
Contains no chats, documents, folder names or file contents.

version          1.1.0-beta.4
platform         linux 12 (x86_64)
database schema  v3
host API         0.2.0

cpu              Test CPU (8 logical)
memory total     16384 MB
memory available 0 MB
memory pressure  Warning
power            Battery { percent: Some(80) }
accelerator      Vulkan

distribution     Debian GNU/Linux 12 (bookworm)
kernel           6.1.0-18-amd64
session          wayland
sound server     PipeWire
WebKitGTK        2.44.1
container        no limit

backend          llama.cpp b6110
backend path     /opt/llama/llama-server
runtime          Idle

models           2
  tiny  5 MB  verified=true
  plain  unknown  verified=false
plugins          1
  echo 0.3.1  enabled=false compatible=true

language         De
profile          Eco
memory policy    Advanced
models folder    default
data folder      ~/com.quelvarn.desktop
)");
}

TEST(DiagnosticsReport, LinesForEachState) {
    llama::LoadedModel loaded{"tiny",
                              "llama.cpp \"b1\"",
                              hardware::Accelerator::Cpu,
                              2048,
                              0,
                              4,
                              40123,
                              777,
                              1700000000,
                              1520,
                              models::ThinkingSupport::Optional};
    struct Case {
        std::string_view name;
        std::function<void(ReportInputs&)> change;
        std::string_view wanted; // a run of whole lines
    };
    Case const cases[] = {
        {"idle", [](ReportInputs&) {}, "\nruntime          Idle\n\n"},
        {"dormant", [](ReportInputs& in) { in.status = rs::Dormant{"tiny"}; },
         "\nruntime          Dormant { model_id: \"tiny\" }\n"},
        {"loading", [](ReportInputs& in) { in.status = rs::Loading{"a\\b"}; },
         "\nruntime          Loading { model_id: \"a\\\\b\" }\n"},
        {"not configured",
         [](ReportInputs& in) {
             in.backend.reset();
             in.status = rs::NotConfigured{"runtime.backend_missing"};
         },
         "\nbackend          not found\nruntime          NotConfigured { reason: \"runtime.backend_missing\" }\n"},
        {"ready", [&](ReportInputs& in) { in.status = rs::Ready{loaded}; },
         "\nruntime          Ready(LoadedModel { model_id: \"tiny\", backend: \"llama.cpp \\\"b1\\\"\", accelerator: "
         "Cpu, context_length: 2048, gpu_layers: 0, threads: 4, port: 40123, pid: 777, loaded_at: 1700000000, "
         "load_ms: 1520, thinking: Optional })\n"},
        {"battery without percentage",
         [](ReportInputs& in) { in.hardware.power_source = hardware::PowerSource::battery(std::nullopt); },
         "\npower            Battery { percent: None }\n"},
        {"mains", [](ReportInputs& in) { in.hardware.power_source = hardware::PowerSource::ac(); },
         "\npower            Ac\n"},
        {"unknown facts", [](ReportInputs& in) { in.hardware = {}; }, "\nplatform         linux  (x86_64)\n"},
        {"unknown cpu and memory", [](ReportInputs& in) { in.hardware = {}; },
         "\ncpu              unknown (? logical)\nmemory total     unknown\nmemory available unknown\n"
         "memory pressure  Unknown\npower            Unknown\naccelerator      Cpu\n\n"},
        {"no models", [](ReportInputs& in) { in.models = std::vector<models::InstalledModel>{}; },
         "\nmodels           0\nplugins          1\n"},
        {"unreadable sources",
         [](ReportInputs& in) {
             in.models = core::fail(core::CoreError::io("cannot list /home/ann/models"));
             in.plugins = core::fail(core::CoreError::plugin("registry.json is damaged"));
             in.settings = core::fail(core::CoreError::storage("database disk image is malformed"));
         },
         "\nmodels           unreadable: io\nplugins          unreadable: plugin\n\n"
         "settings         unreadable: storage\ndata folder      "},
        {"server output", [](ReportInputs& in) { in.backend->version = "b1 https://ci:t0k3n@ci.example/x\x1b[2J"; },
         "\nbackend          b1 https://ci:\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022@ci.example/x\\u001b[2J\n"},
        {"file names", [](ReportInputs& in) { in.models->front().descriptor.id = "we\nird"; },
         "\n  we\\nird  5 MB  verified=true\n"},
        {"chosen models folder",
         [](ReportInputs& in) {
             auto settings = *in.settings;
             settings.models_dir = "/mnt/secret-name";
             in.settings = settings;
         },
         "\nmodels folder    chosen by the user\n"},
    };
    test::ScopedEnv home("HOME", "/home/ann");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto inputs = base_inputs();
        c.change(inputs);
        auto report = render_diagnostics_report(inputs);
        EXPECT_NE(report.find(c.wanted), std::string::npos) << report;
        EXPECT_EQ(report.find("secret-name"), std::string::npos);
        EXPECT_EQ(report.find("/home/ann"), std::string::npos);
    }
}

TEST(DiagnosticsReport, AFailedRuntimeShowsItsCodeOnly) {
    test::TempDir dir;
    test::ScopedEnv home("HOME", dir.path().c_str());
    auto inputs = base_inputs();
    inputs.backend = llama::BackendProgram{dir / "bin" / "llama-server", "llama.cpp b6110"};
    auto message = fmt::format("cannot load {}/models/private.gguf: server said \"no\"", dir.path().string());
    inputs.status = rs::Failed{"runtime", message, core::CoreError::runtime(message)};
    inputs.data_dir = dir / "data";
    auto report = render_diagnostics_report(inputs);
    EXPECT_NE(report.find("runtime          Failed { code: \"runtime\" }\n"), std::string::npos) << report;
    EXPECT_NE(report.find("backend path     ~/bin/llama-server\n"), std::string::npos) << report;
    EXPECT_TRUE(report.ends_with("data folder      ~/data\n")) << report;
    EXPECT_EQ(report.find(dir.path().string()), std::string::npos) << report;
    EXPECT_EQ(report.find("private"), std::string::npos) << report;
}

TEST(DiagnosticsReport, SourcesReadForRealWithASettingsBlob) {
    test::TempDir dir;
    auto database = storage::open_shared_database(dir / "quelvarn.db");
    ASSERT_TRUE(is_ok(database));
    {
        auto locked = storage::lock_database(**database);
        ASSERT_TRUE(is_ok(locked));
        ASSERT_TRUE(is_ok(storage::execute_statement(
            *locked, "INSERT OR REPLACE INTO settings (key, value) VALUES ('app_settings', X'00FF')")));
    }
    auto store = std::make_shared<models::ModelProvider>(dir / "models");
    llama::InferenceRuntime runtime(store, hardware::HardwareProfile{}, std::nullopt, std::nullopt);
    std::filesystem::create_directories(dir / "plugins");
    plugins::PluginRegistry registry(dir / "plugins", "0.2.0");
    storage::SettingsStore settings(*database);
    auto report = build_diagnostics_report(dir / "data", settings, registry, dir / "models", runtime, fixed_facts());
    EXPECT_NE(report.find("\nbackend          not found\nruntime          NotConfigured { reason: "
                          "\"runtime.backend_missing\" }\n"),
              std::string::npos)
        << report;
    EXPECT_NE(
        report.find("\nmodels           0\nplugins          0\n\nsettings         unreadable: storage\ndata folder"),
        std::string::npos)
        << report;
}

// Measured in a forked child: reading the WebKitGTK version loads that library for the rest of the
// process, and with it loaded the leak checker's exit scan of thread-local storage crashes in
// sanitizer builds.
std::vector<LinuxFacts> measured_in_a_child(std::function<std::vector<LinuxFacts>()> const& measure) {
    auto run = test::run_in_forked_child([&] {
        core::Json all = core::Json::array();
        for (auto const& f : measure())
            all.push_back({f.distribution, f.kernel, f.session, f.sound_server, f.webkit, f.container});
        return all.dump();
    });
    std::vector<LinuxFacts> facts;
    for (auto const& f : core::Json::parse(run.output.empty() ? "[]" : run.output))
        facts.push_back({f[0], f[1], f[2], f[3], f[4], f[5]});
    return facts;
}

TEST(DiagnosticsReport, LinuxFactsFromAFixtureTree) {
    test::TempDir root;
    test::write_text_file(root / "etc" / "os-release", "NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12\"\n");
    test::write_text_file(root / "proc" / "self" / "cgroup", "0::/box/app\n");
    test::write_text_file(root / "sys" / "fs" / "cgroup" / "box" / "app" / "memory.max", "4294967296\n");
    test::write_text_file(root / "sys" / "fs" / "cgroup" / "box" / "app" / "cpu.max", "150000 100000\n");
    test::TempDir empty;
    auto measured = measured_in_a_child([&] {
        test::ScopedEnv session("XDG_SESSION_TYPE", "x11");
        test::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", (root / "run").c_str());
        auto facts = measure_linux_facts(root.path());
        test::ScopedEnv no_session("XDG_SESSION_TYPE", nullptr);
        return std::vector{facts, measure_linux_facts(empty.path())};
    });
    ASSERT_EQ(measured.size(), 2u);
    auto const& facts = measured[0];
    EXPECT_EQ(facts.distribution, "Debian GNU/Linux 12");
    EXPECT_EQ(facts.session, "x11");
    EXPECT_EQ(facts.sound_server, "none found");
    EXPECT_EQ(facts.container, "memory 4096 MB, cpu 1.50 cores");
    EXPECT_FALSE(facts.kernel.empty());
    EXPECT_FALSE(facts.webkit.empty());

    auto const& bare = measured[1];
    EXPECT_EQ(bare.distribution, "unknown");
    EXPECT_EQ(bare.session, "unknown");
    EXPECT_EQ(bare.container, "no limit");
}

} // namespace
} // namespace quelvarn::support
