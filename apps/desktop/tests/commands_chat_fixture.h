#pragma once
// An application over a fresh database in a temporary folder, called in process: synchronous
// commands answer at once, pool commands once the test thread has run the posted reply.

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <storage/statement.h>

#include <desktop/commands/dispatcher.h>
#include <desktop/state/desktop_app.h>
#include <desktop/state/setup.h>

#include "app_state_fixture.h"
#include <test_support/command_harness_client.h>
#include <test_support/gguf_writer.h>
#include <test_support/headless_app_handle.h>
#include <test_support/installed_model.h>
#include <test_support/temp_dir.h>

namespace quelvarn::desktop::commands::chat_fixture {

// The scripted stand-in for llama-server, built beside the command harness.
inline std::filesystem::path fake_server() {
    auto harness = quelvarn::test::command_harness_program();
    EXPECT_TRUE(is_ok(harness));
    return harness->parent_path().parent_path() / "fake_llama_server" / "fake-llama-server";
}

// An installed model that the stand-in can "load": a GGUF header with llama geometry and a sidecar.
inline void install_model_header(std::filesystem::path const& models_dir, std::string const& id) {
    ASSERT_TRUE(is_ok(quelvarn::test::install_model(models_dir, {.id = id}, quelvarn::test::llama_header())));
}

// The body of every chat request the stand-in server logged, in order.
inline std::vector<core::Json> logged_requests(std::filesystem::path const& log) {
    std::vector<core::Json> bodies;
    std::istringstream text(quelvarn::test::read_text_file(log));
    for (std::string line; std::getline(text, line);)
        bodies.push_back(core::Json::parse(line)["body"]);
    return bodies;
}

struct ChatFixture {
    quelvarn::test::TempDir dir;
    quelvarn::test::HeadlessAppHandle handle;
    std::shared_ptr<state::DesktopApp> app =
        std::make_shared<state::DesktopApp>(handle, state::DesktopApp::Options{2, {}});
    std::shared_ptr<state::AppState> app_state;

    // Without a runtime, one is prepared as the application does (no server program: not configured).
    explicit ChatFixture(std::optional<PreparedRuntime> runtime = std::nullopt) {
        auto database = storage::open_shared_database(dir / "quelvarn.db");
        EXPECT_TRUE(is_ok(database));
        auto made = quelvarn::test::make_app_state(app_paths_for(dir.path()), *database, std::move(runtime));
        EXPECT_TRUE(is_ok(made));
        app_state = *made;
        app->registry().put(app_state);
    }

    platform::CommandReply call(std::string const& command, core::Json args = core::Json::object()) {
        std::optional<platform::CommandReply> reply;
        invoke_handler(app, command_table(), command, args, [&](platform::CommandReply answer) {
            reply = std::move(answer);
            handle.wake();
        });
        handle.run_until([&] { return reply.has_value(); });
        return std::move(*reply);
    }

    // The result of a call that must succeed.
    core::OrderedJson ok(std::string const& command, core::Json args = core::Json::object()) {
        auto reply = call(command, std::move(args));
        EXPECT_TRUE(reply.ok) << command << ": " << reply.value.dump();
        return reply.value;
    }

    void sql(std::string_view text) {
        auto locked = storage::lock_database(*app_state->database);
        ASSERT_TRUE(is_ok(locked));
        ASSERT_TRUE(is_ok(storage::execute_statement(*locked, text)));
    }
};

} // namespace quelvarn::desktop::commands::chat_fixture
