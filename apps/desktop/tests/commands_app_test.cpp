/*
 * Tests the application-level commands: picking the first section from the command line, the
 * fields of the app info object, report_interface_error, and reading the third-party notices from
 * a resource folder. CommandFixture builds a DesktopApp over a headless handle and sends each
 * command through invoke_handler with the real command table. It reads the reply right after the
 * call returns. Log captures are process-wide, so each test holds only one at a time and reads
 * back the records its command wrote.
 */
#include <gtest/gtest.h>

#include <core/log.h>
#include <desktop/commands/app_commands.h>
#include <desktop/commands/dispatcher.h>
#include <desktop/state/app_state.h>
#include <desktop/state/desktop_app.h>
#include <test_support/headless_app_handle.h>
#include <test_support/temp_dir.h>

#include "test_paths.h"

namespace quelvarn::desktop::commands {
namespace {

using core::Json;
using core::OrderedJson;

TEST(InitialSection, TakesTheViewAfterTheFirstOpen) {
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::string> want;
    };
    // Each row tests one rule. The section name ignores case but is not trimmed. Only the first
    // --open counts, so an unknown name there hides a later valid one. The flag itself is
    // case-sensitive. Both "--open name" and "--open=name" work. An empty "--open=" does not take
    // the next argument. Arguments that only start with --open, or carry an invalid byte, are
    // skipped.
    Case const cases[] = {
        {{"/bin/quelvarn-desktop", "--open", "Models"}, "models"},
        {{"/bin/quelvarn-desktop", "--open", "ABOUT"}, "about"},
        {{"/bin/quelvarn-desktop", "--open"}, std::nullopt},
        {{"/bin/quelvarn-desktop", "--open", "foo", "--open", "chat"}, std::nullopt},
        {{"/bin/quelvarn-desktop", "--open", "chat "}, std::nullopt},
        {{"/bin/quelvarn-desktop", "--Open", "chat"}, std::nullopt},
        {{"/bin/quelvarn-desktop", "--open", "ch\xff"}, std::nullopt},
        {{"/bin/quelvarn-desktop", "--open\xff", "--open", "settings"}, "settings"},
        {{"/bin/quelvarn-desktop"}, std::nullopt},
        {{"/bin/quelvarn-desktop", "--open=Models"}, "models"},
        {{"/bin/quelvarn-desktop", "--open=", "chat"}, std::nullopt},
        {{"/bin/quelvarn-desktop", "--opened=chat", "--open", "about"}, "about"},
    };
    for (auto const& c : cases) {
        // Printing the argument list names the failing row, since the loop otherwise gives no hint
        // which case broke.
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        EXPECT_EQ(initial_section(c.arguments), c.want);
    }
}

TEST(AppInfo, ListsItsMembersInOrder) {
    state::AppState app_state;
    app_state.host_api_version = "0.2.0";
    app_state.paths = app_paths_for("/data/com.quelvarn.desktop");
    // An invalid byte in a path checks that it reaches the JSON as replacement bytes rather than
    // raw.
    app_state.paths.models = "/models\xff";
    auto const info = app_info_json(app_state, "chat");
    // Keys are collected in iteration order, so the expectation below checks their insertion order
    // as well as their presence.
    std::vector<std::string> keys;
    for (auto const& [key, value] : info.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "version", "host_api_version", "schema_version", "data_dir",
                                              "models_dir", "plugins_dir", "target_os", "target_arch", "author",
                                              "vendor", "homepage", "initial_section"}));
    // schema_version, target_os and target_arch are fixed expectations, so this test assumes a
    // Linux x86_64 build.
    EXPECT_EQ(info["schema_version"], 3);
    EXPECT_EQ(info["target_os"], "linux");
    EXPECT_EQ(info["target_arch"], "x86_64");
    EXPECT_EQ(info["models_dir"], "/models\xef\xbf\xbd");
    // plugins_dir still comes from the data folder given to app_paths_for; overriding models does
    // not touch it.
    EXPECT_EQ(info["plugins_dir"], "/data/com.quelvarn.desktop/plugins");
    // Without a section the key is still present, with a null value, which keeps the key list
    // above fixed.
    EXPECT_EQ(app_info_json(app_state, std::nullopt)["initial_section"], nullptr);
}

// Wraps one DesktopApp over a headless handle; the optional folder is the resource folder that the
// notices command reads from.
struct CommandFixture {
    test::HeadlessAppHandle handle;
    std::shared_ptr<state::DesktopApp> app;

    explicit CommandFixture(std::optional<std::filesystem::path> resource_dir = std::nullopt)
        : app(std::make_shared<state::DesktopApp>(handle, state::DesktopApp::Options{1, std::move(resource_dir)})) {}

    // The reply is read as soon as invoke_handler returns, so this fixture only suits commands
    // that answer before returning. If a command answers later, the default CommandReply comes
    // back instead. The EXPECT_TRUE checks that the command table knew the command.
    platform::CommandReply call(std::string const& command, Json args) {
        platform::CommandReply reply{};
        EXPECT_TRUE(invoke_handler(app, command_table(), command, args,
                                   [&](platform::CommandReply answer) { reply = std::move(answer); }));
        return reply;
    }
};

TEST(ReportInterfaceError, LogsTheCleanedTextsAndNeedsNoState) {
    // The fixture puts no application state in the registry, so the command must succeed without
    // one.
    CommandFixture fixture;
    {
        core::LogCapture capture;
        // The detail holds a quoted path and a tab. The expected third field shows the path
        // replaced by an ellipsis inside its quotes and the tab turned into a space.
        auto reply = fixture.call(
            "report_interface_error",
            {{"command", "open_document"}, {"code", "io"}, {"detail", "cannot read \"/secret/a.pdf\"\tnow"}});
        EXPECT_TRUE(reply.ok);
        EXPECT_EQ(reply.value, nullptr);
        auto record = capture.find("a command failed in a way the interface could not explain");
        ASSERT_TRUE(record);
        EXPECT_EQ(record->level, core::LogLevel::Error);
        EXPECT_EQ(record->target, "quelvarn_desktop::commands");
        // Exactly three fields, in the order command, code, detail.
        ASSERT_EQ(record->fields.size(), 3u);
        EXPECT_EQ(record->fields[0].name, "command");
        EXPECT_EQ(record->fields[1].name, "code");
        EXPECT_EQ(record->fields[2].value, "cannot read \"…\" now");
    }
    // One capture at a time: the capture is process-wide.
    core::LogCapture second;
    // Without a detail the command is refused with a string value and writes nothing to the log.
    auto refused = fixture.call("report_interface_error", {{"command", "x"}, {"code", "y"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.value.is_string());
    EXPECT_TRUE(second.records().empty());
}

TEST(ThirdPartyNotices, AnswersTheFileOrSaysWhyNot) {
    test::TempDir dir;
    // Four resource folders: one with good notices, one with an invalid byte, one where the
    // notices name is a directory, and one with no file.
    test::write_text_file(dir / "good" / "THIRD_PARTY_NOTICES.txt", "notices\n");
    test::write_text_file(dir / "bad" / "THIRD_PARTY_NOTICES.txt", "bad \xff byte");
    std::filesystem::create_directories(dir / "folder" / "THIRD_PARTY_NOTICES.txt");
    std::filesystem::create_directories(dir / "empty");
    struct Case {
        std::string folder;
        std::string code; // empty: success
        std::string message;
    };
    // The message embeds the full path. For the directory case it also carries the operating
    // system's own error text, so that row is tied to the platform.
    Case const cases[] = {
        {"good", "", ""},
        {"empty", "not_found",
         "not found: the third-party notices are not in this installation: " + (dir / "empty").string() +
             "/THIRD_PARTY_NOTICES.txt"},
        {"bad", "io",
         "io error: cannot read " + (dir / "bad").string() +
             "/THIRD_PARTY_NOTICES.txt: the file is not valid UTF-8 text"},
        {"folder", "io",
         "io error: cannot read " + (dir / "folder").string() +
             "/THIRD_PARTY_NOTICES.txt: Is a directory (os error 21)"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.folder);
        core::LogCapture capture;
        // A fresh fixture per case hands that case's folder to DesktopApp as its resource folder.
        CommandFixture fixture(dir / c.folder);
        auto reply = fixture.call("third_party_notices", Json::object());
        if (c.code.empty()) {
            EXPECT_TRUE(reply.ok);
            EXPECT_EQ(reply.value, "notices\n");
            EXPECT_FALSE(capture.contains("could not show the third-party notices"));
            continue;
        }
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.value["code"], c.code);
        EXPECT_EQ(reply.value["message"], c.message);
        auto warning = capture.find("could not show the third-party notices");
        ASSERT_TRUE(warning);
        EXPECT_EQ(warning->target, "quelvarn_desktop::notices");
        // On failure the warning's error field repeats the reply message word for word.
        EXPECT_EQ(*warning->field("error"), c.message);
    }
}

TEST(ThirdPartyNotices, TheBuiltBinaryFindsTheNoticesBesideIt) {
    // Relative to the built binary, the notices are expected in ../share/quelvarn;
    // third_party_notices_from is given that folder, not the file.
    auto const notices = std::filesystem::path(QUELVARN_DESKTOP_BINARY).parent_path() / ".." / "share" / "quelvarn" /
                         "THIRD_PARTY_NOTICES.txt";
    auto answer = third_party_notices_from(notices.parent_path());
    // On failure the error message is printed, so a missing install shows its cause.
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_NE(answer->get<std::string>().find("SQLite"), std::string::npos);
}

} // namespace
} // namespace quelvarn::desktop::commands
