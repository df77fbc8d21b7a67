/*
 * Exercises the settings commands by invoking handlers from command_table directly on a
 * DesktopApp. Its registry holds an AppState over a temporary database seeded with selected model
 * "m1" and the dark theme. save_settings is checked for correcting values, ignoring any
 * selected_model_id it is sent, and storing exactly the record it answers. It is also checked for
 * refusing bad records without writing. set_chat_thinking must change only its own field, and a
 * dropped settings table must surface as storage errors.
 */
#include <gtest/gtest.h>

#include <storage/settings.h>
#include <storage/statement.h>

#include <desktop/commands/dispatcher.h>
#include <desktop/commands/settings_commands.h>
#include <desktop/state/desktop_app.h>
#include <desktop/state/setup.h>
#include <test_support/headless_app_handle.h>
#include <test_support/temp_dir.h>

#include "app_state_fixture.h"

namespace quelvarn::desktop::commands {
namespace {

using core::Json;
using storage::AppSettings;

// A state over a fresh database whose stored record selects model "m1".
struct SettingsFixture {
    test::TempDir dir;
    test::HeadlessAppHandle handle;
    std::shared_ptr<state::DesktopApp> app =
        std::make_shared<state::DesktopApp>(handle, state::DesktopApp::Options{1, {}});
    std::shared_ptr<state::AppState> app_state;

    // The record is stored before make_app_state runs, so the state starts from it.
    SettingsFixture() {
        auto database = storage::open_shared_database(dir / "quelvarn.db");
        EXPECT_TRUE(is_ok(database));
        AppSettings stored;
        stored.selected_model_id = "m1";
        stored.theme = storage::Theme::Dark;
        EXPECT_TRUE(storage::store_settings(**database, stored).has_value());
        auto made = quelvarn::test::make_app_state(app_paths_for(dir.path()), *database);
        EXPECT_TRUE(is_ok(made));
        app_state = *made;
        // Putting the state in the app's registry is what lets the handlers reach the database.
        app->registry().put(app_state);
    }

    // Reads the raw stored text under app_settings. It gives "" when there is no row or the value
    // is null, so "before" and "after" comparisons still work.
    std::string stored_text() {
        auto locked = storage::lock_database(*app_state->database);
        auto row = storage::query_first_row(*locked, "SELECT value FROM settings WHERE key = ?1", {"app_settings"});
        return row && *row ? std::get<std::string>((**row)[0]) : "";
    }

    // The reply is read as soon as invoke_handler returns. This relies on the handler answering
    // before it returns; otherwise a default CommandReply comes back.
    platform::CommandReply call(std::string const& command, Json args) {
        platform::CommandReply reply{};
        invoke_handler(app, command_table(), command, args, [&](platform::CommandReply answer) { reply = answer; });
        return reply;
    }
};

TEST(SaveSettings, StoresTheSanitisedRecordButKeepsTheSelectedModel) {
    struct Case {
        Json settings;
        std::vector<std::pair<std::string, Json>> want;
    };
    // The first case corrects each value: 9 downloads become 4, "fr" becomes "auto", and 0 threads
    // become 1. The sent selected_model_id is ignored. The last case stores models_dir, ignores a
    // null selection, and ignores an unknown key.
    Case const cases[] = {
        {{{"max_concurrent_downloads", 9u},
          {"voice_language", "fr"},
          {"threads_override", 0u},
          {"selected_model_id", "other"}},
         {{"max_concurrent_downloads", 4},
          {"voice_language", "auto"},
          {"threads_override", 1},
          {"selected_model_id", "m1"}}},
        // An empty record resets every field to its default, apart from the selected model.
        {Json::object(), {{"theme", "system"}, {"selected_model_id", "m1"}, {"auto_load_last_model", true}}},
        {{{"models_dir", "/elsewhere"}, {"selected_model_id", nullptr}, {"unknown", Json::array()}},
         {{"models_dir", "/elsewhere"}, {"selected_model_id", "m1"}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.settings.dump());
        SettingsFixture fixture;
        auto reply = fixture.call("save_settings", {{"settings", c.settings}});
        ASSERT_TRUE(reply.ok) << reply.value.dump();
        for (auto const& [key, value] : c.want)
            EXPECT_EQ(Json(reply.value[key]), value) << key;
        // The stored text is the compact dump of the reply, so the command answers exactly what it
        // stored.
        EXPECT_EQ(fixture.stored_text(), core::dump_compact(reply.value));
    }
}

TEST(SaveSettings, RefusesABadRecordAndStoresNothing) {
    // Each value is refused rather than corrected: a theme in the wrong case, an unknown profile,
    // a number where a bool is expected, a download count of 300, negative or fractional threads,
    // and a record that is not an object.
    Json const bad[] = {
        {{"theme", "Dark"}},
        {{"performance_profile", "fast"}},
        {{"telemetry_enabled", 1}},
        {{"max_concurrent_downloads", 300u}},
        // Not held to the range like a number above it: the field cannot read it at all.
        {{"threads_override", -5}},
        {{"threads_override", 2.5}},
        "not an object",
        nullptr,
    };
    for (auto const& settings : bad) {
        SCOPED_TRACE(settings.dump());
        SettingsFixture fixture;
        auto const before = fixture.stored_text();
        auto reply = fixture.call("save_settings", {{"settings", settings}});
        EXPECT_FALSE(reply.ok);
        ASSERT_TRUE(reply.value.is_string()) << reply.value.dump();
        EXPECT_TRUE(
            reply.value.get<std::string>().starts_with("invalid argument settings for command save_settings: "));
        // A refused save leaves the stored text byte for byte as it was.
        EXPECT_EQ(fixture.stored_text(), before);
    }
    SettingsFixture fixture;
    auto missing = fixture.call("save_settings", Json::object());
    // A missing argument gets its own message, distinct from the invalid-argument prefix above.
    EXPECT_EQ(missing.value, "command save_settings is missing the required argument settings");
}

TEST(SetChatThinking, ChangesOnlyTheSwitch) {
    SettingsFixture fixture;
    auto const before = fixture.call("get_settings", Json::object());
    ASSERT_TRUE(before.ok);
    auto reply = fixture.call("set_chat_thinking", {{"enabled", true}});
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    // The expected answer is the whole earlier record with only chat_thinking set, so any other
    // field that changed would fail the comparison.
    auto expected = before.value;
    expected["chat_thinking"] = true;
    EXPECT_EQ(reply.value, expected);
    EXPECT_EQ(fixture.call("get_settings", Json::object()).value, expected);
    // A string for enabled is refused with a plain string error.
    EXPECT_TRUE(fixture.call("set_chat_thinking", {{"enabled", "yes"}}).value.is_string());
}

TEST(SettingsCommands, StorageFailuresAnswerAsStorageErrors) {
    SettingsFixture fixture;
    {
        auto locked = storage::lock_database(*fixture.app_state->database);
        ASSERT_TRUE(is_ok(locked));
        ASSERT_TRUE(storage::execute_statement(*locked, "DROP TABLE settings").has_value());
    }
    for (auto const* command : {"get_settings", "set_chat_thinking", "save_settings"}) {
        SCOPED_TRACE(command);
        // One argument object serves all three commands, since each reads only the argument it
        // needs.
        auto reply = fixture.call(command, {{"enabled", true}, {"settings", Json::object()}});
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.value["code"], "storage");
    }
}

} // namespace
} // namespace quelvarn::desktop::commands
