#pragma once
// A data folder for harness tests of the runtime commands: the scripted stand-in server named by
// QUELVARN_LLAMA_SERVER, tiny installed models and a stored settings record.

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <storage/settings.h>

#include "commands_chat_fixture.h"
#include <test_support/command_harness_client.h>
#include <test_support/temp_dir.h>

#include "test_paths.h"

namespace quelvarn::desktop::runtime_fixture {

struct RuntimeDataFolder {
    quelvarn::test::TempDir dir;
    quelvarn::test::ScopedEnv program{"QUELVARN_LLAMA_SERVER", QUELVARN_FAKE_LLAMA_SERVER};
    quelvarn::test::ScopedEnv script;

    explicit RuntimeDataFolder(char const* fake_script = "{}")
        : script("QUELVARN_FAKE_LLAMA_SCRIPT", fake_script) {}

    std::filesystem::path data() const { return dir / "data"; }

    void install(std::string const& id) { commands::chat_fixture::install_model_header(data() / "models", id); }

    void store(storage::AppSettings const& settings) {
        std::filesystem::create_directories(data());
        auto database = storage::open_shared_database(data() / "quelvarn.db");
        ASSERT_TRUE(is_ok(database));
        ASSERT_TRUE(storage::store_settings(**database, settings).has_value());
    }
};

inline std::vector<std::string> keys_of(core::OrderedJson const& object) {
    std::vector<std::string> keys;
    for (auto const& [key, value] : object.items())
        keys.push_back(key);
    return keys;
}

// The result of a call that must succeed.
inline core::OrderedJson ok_of(quelvarn::test::HarnessSession& session, std::string_view command,
                               core::Json args = core::Json::object()) {
    auto reply = session.call(command, std::move(args));
    EXPECT_TRUE(is_ok(reply));
    if (!reply)
        return {};
    EXPECT_TRUE(reply->contains("ok")) << command << ": " << reply->dump();
    return reply->value("ok", core::OrderedJson());
}

// The rejection of a call that must fail: a {code, message} object or the framework's string.
inline core::OrderedJson err_of(quelvarn::test::HarnessSession& session, std::string_view command,
                                core::Json args = core::Json::object()) {
    auto reply = session.call(command, std::move(args));
    EXPECT_TRUE(is_ok(reply));
    if (!reply)
        return {};
    EXPECT_TRUE(reply->contains("err")) << command << ": " << reply->dump();
    return reply->value("err", core::OrderedJson());
}

// Polls get_runtime_status until `done` holds; answers the last status.
inline core::OrderedJson status_when(quelvarn::test::HarnessSession& session,
                                     std::function<bool(core::OrderedJson const&)> const& done) {
    core::OrderedJson status;
    auto const deadline = std::chrono::steady_clock::now() + quelvarn::test::kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        status = ok_of(session, "get_runtime_status");
        if (done(status))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status;
}

} // namespace quelvarn::desktop::runtime_fixture
