#pragma once
// A runtime over a temporary models folder with the fake llama-server as its program and a calm,
// roomy machine, for the runtime, loading and generation tests.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <llama/runtime.h>
#include <models/model_store.h>
#include <test_support/gguf_writer.h>
#include <test_support/installed_model.h>
#include <test_support/temp_dir.h>

#include "test_programs.h"

namespace quelvarn::llama::test {

// The runtime's insides, for tests that must put it into a state or hold a lock.
struct RuntimeAccess {
    static core::PoisonableMutex<ModelState>& state(InferenceRuntime& runtime) { return runtime.m_state; }
    static core::PoisonableMutex<hardware::HardwareProfile>& hardware(InferenceRuntime& runtime) {
        return runtime.m_hardware;
    }
    static RuntimeLock& generation_lock(InferenceRuntime& runtime) { return runtime.m_generation_lock; }
    static void set_last_activity(InferenceRuntime& runtime, InferenceRuntime::Clock::time_point when) {
        *runtime.m_last_activity.lock_ignoring_poison() = when;
    }
    static IdleUnload idle_unload(InferenceRuntime& runtime) { return *runtime.m_idle_unload.lock_ignoring_poison(); }
    static bool no_generation_registered(InferenceRuntime& runtime) {
        return runtime.m_cancel_registry.lock_ignoring_poison()->empty();
    }
};

// The limits of server starts in tests: quick health polls, a start limit below the real one that a
// loaded machine still meets.
inline ServerTimings test_timings() {
    ServerTimings timings;
    timings.health_interval = std::chrono::milliseconds(10);
    timings.load_limit = kPatience;
    return timings;
}

using quelvarn::test::roomy_machine;

struct RuntimeFixture {
    quelvarn::test::TempDir dir;
    std::optional<quelvarn::test::ScopedEnv> script;
    std::shared_ptr<InferenceRuntime> runtime;

    explicit RuntimeFixture(bool configured = true) {
        set_script("{}");
        auto store = std::make_shared<models::ModelProvider>(dir.path());
        std::optional<BackendProgram> program;
        if (configured)
            program = BackendProgram{fake_server(), "llama.cpp b6110-fake"};
        runtime = std::make_shared<InferenceRuntime>(std::move(store), roomy_machine(), program, std::nullopt,
                                                     test_timings());
    }

    // Installs a model (a GGUF header with llama geometry and this chat template) with a sidecar.
    void install(std::string const& id, std::string const& chat_template = "{{ messages }}",
                 std::optional<std::string> sha256 = std::nullopt) {
        auto bytes = quelvarn::test::llama_header({.context_length = 8192, .chat_template = chat_template});
        ASSERT_TRUE(is_ok(quelvarn::test::install_model(dir.path(), {.id = id, .sha256 = std::move(sha256)}, bytes)));
    }

    void set_script(std::string const& json) {
        script.reset();
        script.emplace("QUELVARN_FAKE_LLAMA_SCRIPT", json.c_str());
    }

    RuntimeStatus status() { return runtime->runtime_status(); }
};

} // namespace quelvarn::llama::test
