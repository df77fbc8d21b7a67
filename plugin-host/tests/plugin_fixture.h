/*
 * Helpers for tests that run plug-ins: paths to and bytes of the modules the build produces, a
 * host bridge that keeps everything a plug-in does in memory, and a fixture with the test plug-in
 * installed in a temporary folder. RecordingHost guards all its state with one mutex and has
 * switches to make storage unmeasurable or make writes fail. The fixture grants every declared
 * permission and runs capabilities through run_capability with its shared bridge.
 */
#pragma once
// A recording HostBridge and installed-plug-in records over the test modules built by CMake.

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <core/fd.h>
#include <plugin_host/run.h>
#include <plugins/install.h>
#include <test_support/temp_dir.h>

#include "test_paths.h"

namespace quelvarn::plugin_host {

// Modules are looked for in the folder QUELVARN_PLUGIN_MODULES, with ".wasm" added to the name.
inline std::filesystem::path module_path(std::string_view name) {
    return std::filesystem::path(QUELVARN_PLUGIN_MODULES) / (std::string(name) + ".wasm");
}

// Reads the whole module file into a string.
inline std::string module_bytes(std::string_view name) {
    return core::read_file(module_path(name)).value();
}

class RecordingHost : public HostBridge {
public:
    struct LogLine {
        PluginLogLevel level;
        std::string message;
    };

    // Records each request and always answers with the text "answer".
    core::Result<InferReply> infer(std::string_view, llama::InferRequest const& request) override {
        std::lock_guard lock(mutex);
        infer_requests.push_back(request);
        return InferReply{"answer", llama::StopReason::EndOfTurn, false};
    }
    // The deadline is ignored; the call behaves exactly like infer.
    core::Result<InferReply> infer_before_deadline(std::string_view id, llama::InferRequest const& request,
                                                   MonotonicInstant) override {
        return infer(id, request);
    }
    // Counts the bytes of every key and value, so {"a": "bc"} uses 3. With measurable off it
    // reports that the usage is unknown.
    std::optional<std::uint64_t> storage_bytes_used(std::string_view) override {
        std::lock_guard lock(mutex);
        if (!measurable)
            return std::nullopt;
        std::uint64_t used = 0;
        for (auto const& [key, value] : storage)
            used += key.size() + value.size();
        return used;
    }
    core::Result<std::optional<std::string>> storage_get(std::string_view, std::string_view key) override {
        std::lock_guard lock(mutex);
        auto found = storage.find(std::string(key));
        if (found == storage.end())
            return std::optional<std::string>();
        return std::optional<std::string>(found->second);
    }
    // With fail_storage_writes set, it refuses with a storage error and changes nothing.
    core::Status storage_set(std::string_view, std::string_view key, std::string_view value) override {
        std::lock_guard lock(mutex);
        if (fail_storage_writes)
            return core::fail(core::CoreError::storage("database is locked"));
        storage[std::string(key)] = std::string(value);
        return {};
    }
    core::Result<std::string> clipboard_read(std::string_view) override {
        std::lock_guard lock(mutex);
        return clipboard;
    }
    core::Status clipboard_write(std::string_view, std::string_view text) override {
        std::lock_guard lock(mutex);
        clipboard = std::string(text);
        return {};
    }
    core::Status log(std::string_view, PluginLogLevel level, std::string_view message) override {
        std::lock_guard lock(mutex);
        log_lines.push_back({level, std::string(message)});
        return {};
    }

    // Every override takes this mutex before touching the fields below.
    std::mutex mutex;
    std::vector<llama::InferRequest> infer_requests;
    std::map<std::string, std::string> storage;
    std::string clipboard = "from the clipboard";
    std::vector<LogLine> log_lines;
    bool measurable = true;
    bool fail_storage_writes = false;
};

// The test plug-in installed in a temporary folder: every export a capability of the same name.
class PluginRunFixture : public ::testing::Test {
protected:
    // The module is copied into a package folder "test", so the entrypoint resolves inside it.
    // Each export becomes a capability of the same id. "unexported" names an entry the module
    // lacks, so running it fails with the missing-export error, and "renamed" runs the log_plain
    // export under another id.
    void SetUp() override {
        std::filesystem::create_directories(m_dir / "test");
        std::filesystem::copy_file(module_path("test_plugin"), m_dir / "test" / "test.wasm");
        plugin.manifest.id = "test";
        plugin.manifest.kind = plugins::PluginKind::Wasm;
        plugin.manifest.entrypoint = "test.wasm";
        plugin.manifest.permissions = {plugins::Permission::AiInference, plugins::Permission::StorageLocal,
                                       plugins::Permission::ClipboardRead, plugins::Permission::ClipboardWrite};
        for (auto const& name : engine::exported_functions(module_bytes("test_plugin")))
            plugin.manifest.capabilities.push_back({name, name, std::nullopt, std::nullopt});
        plugin.manifest.capabilities.push_back({"unexported", "U", std::nullopt, "not_there"});
        plugin.manifest.capabilities.push_back({"renamed", "R", std::nullopt, "log_plain"});
        plugin.enabled = true;
        plugin.compatible = true;
        plugin.path = (m_dir / "test").string();
        // Grants exactly the permissions the manifest declares, so no host call is denied unless a
        // test changes this.
        plugin.granted.granted = plugin.manifest.permissions;
        // The fixture's bridge becomes the host for every run, so tests can inspect what the
        // plug-in did through bridge.
        host.host = bridge;
    }

    core::Result<RunOutcome> run(std::string capability, std::string input = "") {
        return run_capability(host, plugin, {std::move(capability), std::move(input), std::nullopt, nullptr});
    }

    test::TempDir m_dir;
    std::shared_ptr<RecordingHost> bridge = std::make_shared<RecordingHost>();
    PluginHost host;
    plugins::InstalledPlugin plugin;
};

} // namespace quelvarn::plugin_host
