/*
 * Tests conversation import, export and file saving. import_conversation is called directly on an
 * AppState over a fresh database to check each refusal message and that refusals store nothing. It
 * is also checked for title handling on import and for trimming of message contents. A final test
 * seeds a database, runs the commands through the harness (export as markdown and JSON, save,
 * re-import), and then reopens the database to inspect the copy.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <vector>

#include <storage/conversations.h>
#include <storage/messages.h>

#include <core/chat_transcript.h>
#include <desktop/commands/transcript_commands.h>
#include <desktop/state/setup.h>
#include <test_support/command_harness_client.h>
#include <test_support/temp_dir.h>

#include "app_state_fixture.h"

namespace quelvarn::desktop::commands {
namespace {

namespace fs = std::filesystem;
using core::ErrorKind;
using core::Json;
using core::Role;

// AppState over a fresh database, for calling the command bodies directly.
struct StateFixture {
    test::TempDir dir;
    std::shared_ptr<state::AppState> app_state;

    // The database lives under dir/data, and the app paths point at the same folder.
    StateFixture() {
        auto database = storage::open_shared_database(dir / "data" / "quelvarn.db");
        EXPECT_TRUE(is_ok(database));
        auto made = quelvarn::test::make_app_state(app_paths_for(dir / "data"), *database);
        EXPECT_TRUE(is_ok(made));
        app_state = *made;
    }

    std::size_t conversation_count() {
        auto all = storage::list_conversations(*app_state->database);
        // Counts 0 when listing fails, so a storage failure cannot pass for "nothing was
        // imported".
        return all ? all->size() : 0;
    }
};

// Builds a transcript whose messages all carry created_at 5. version can be changed so that an
// unsupported file can be written.
std::string transcript_text(std::string const& title, std::vector<std::pair<std::string, std::string>> const& chat,
                            Json version = 1) {
    Json messages = Json::array();
    for (auto const& [role, content] : chat)
        messages.push_back({{"role", role}, {"content", content}, {"created_at", 5}});
    return Json{
        {"version", version}, {"exported_by", "x"}, {"exported_at", 0}, {"title", title}, {"messages", messages}}
        .dump();
}

TEST(ImportConversation, RefusalsStoreNothing) {
    StateFixture fixture;
    auto const& dir = fixture.dir;
    // Writing a file inside folder is what creates the folder that a case below opens as a path.
    test::write_text_file(dir / "folder" / "keep", "");
    test::write_text_file(dir / "chat.md", "# Trip\n");
    // A lone 0xE9 byte is not valid UTF-8, so reading this file as text fails.
    test::write_text_file(dir / "latin1.json", "{\"title\":\"caf\xe9\"}");
    test::write_text_file(dir / "v2.json", transcript_text("t", {{"user", "x"}}, 2));
    test::write_text_file(dir / "blank-title.json", transcript_text(" \n", {{"user", "x"}}));
    test::write_text_file(dir / "empty.json", transcript_text("t", {}));
    // The second message is only whitespace, so it is refused and numbered 2 in the error.
    test::write_text_file(dir / "second-empty.json", transcript_text("t", {{"user", "a"}, {"assistant", " \t"}}));
    // The same key twice in one object is refused, not resolved to the last value.
    test::write_text_file(dir / "twice.json", R"({"title":"a","title":"b"})");
    test::write_text_file(dir / "trailing.json", transcript_text("t", {{"user", "x"}}) + " x");
    auto with_long_model = Json::parse(transcript_text("t", {{"user", "x"}}));
    // 8 << 20 is 8388608 bytes, far over the 200-byte limit, and that count appears in the
    // expected message.
    with_long_model["model_id"] = std::string(8 << 20, 'm');
    test::write_text_file(dir / "long-model.json", with_long_model.dump());
    test::write_text_file(dir / "big.json", "");
    // The file is sized one byte past the transcript limit without writing any contents.
    fs::resize_file(dir / "big.json", core::kTranscriptFileLimit + 1);

    struct Case {
        std::string path;
        ErrorKind kind;
        std::string text; // the whole text, or its start when it ends in "…"
    };
    auto const root = dir.path().string();
    Case const cases[] = {
        {"chat.json", ErrorKind::InvalidInput, "a file is opened by its full path"},
        {"", ErrorKind::InvalidInput, "a file is opened by its full path"},
        {root + "/missing.json", ErrorKind::InvalidInput,
         root + "/missing.json cannot be opened: No such file or directory (os error 2)"},
        {root + "/folder/../folder", ErrorKind::InvalidInput, root + "/folder is not a file"},
        {root + "/big.json", ErrorKind::InvalidInput, "that file is 32 MB, and Quelvarn reads up to 32 MB here"},
        {root + "/latin1.json", ErrorKind::InvalidInput, "that file is not text: stream did not contain valid UTF-8"},
        {root + "/chat.md", ErrorKind::InvalidInput, "this is not a Quelvarn transcript: …"},
        {root + "/twice.json", ErrorKind::InvalidInput, "this is not a Quelvarn transcript: duplicate key `title`…"},
        {root + "/trailing.json", ErrorKind::InvalidInput, "this is not a Quelvarn transcript: …"},
        {root + "/v2.json", ErrorKind::Unsupported,
         "this transcript is version 2, and this build of Quelvarn reads up to version 1"},
        {root + "/blank-title.json", ErrorKind::InvalidInput, "title must not be empty"},
        {root + "/long-model.json", ErrorKind::InvalidInput,
         "a transcript's model_id may have at most 200 bytes, and this one has 8388608"},
        {root + "/empty.json", ErrorKind::InvalidInput, "this transcript contains no messages"},
        {root + "/second-empty.json", ErrorKind::InvalidInput, "message 2: invalid input: message must not be empty"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        auto imported = import_conversation(*fixture.app_state, c.path);
        ASSERT_FALSE(imported);
        EXPECT_EQ(imported.error().kind, c.kind);
        // The marker "…" takes three bytes in UTF-8, so dropping size - 3 bytes leaves the prefix
        // to match.
        if (c.text.ends_with("…"))
            EXPECT_TRUE(imported.error().text.starts_with(c.text.substr(0, c.text.size() - 3)))
                << imported.error().text;
        else
            EXPECT_EQ(imported.error().text, c.text);
    }
    // None of the refusals left a conversation behind.
    EXPECT_EQ(fixture.conversation_count(), 0u);
}

TEST(ImportConversation, TitlesLimitsAndStoredMessages) {
    struct Case {
        std::string title;
        std::size_t messages;
        std::string want_title;
    };
    // The trimmed title gets " (imported)", which is 11 bytes. 188 a's plus the suffix is 199
    // bytes and keeps it. 195 a's would be 206, so that title is stored unchanged, without the
    // suffix.
    Case const cases[] = {
        {"  Trip ", 2, "Trip (imported)"},
        {std::string(188, 'a'), 1, std::string(188, 'a') + " (imported)"},
        {std::string(195, 'a'), 1, std::string(195, 'a')},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.title.substr(0, 20));
        StateFixture fixture;
        std::vector<std::pair<std::string, std::string>> chat;
        // Messages alternate user and assistant, starting with user, and each content has a space
        // at both ends.
        for (std::size_t index = 0; index < c.messages; ++index)
            chat.emplace_back(index % 2 ? "assistant" : "user", fmt::format(" message {} ", index));
        test::write_text_file(fixture.dir / "t.json", transcript_text(c.title, chat));
        auto imported = import_conversation(*fixture.app_state, (fixture.dir / "t.json").string());
        ASSERT_TRUE(is_ok(imported));
        EXPECT_EQ(imported->title, c.want_title);
        // The transcript carries no model_id, so the imported conversation has none.
        EXPECT_FALSE(imported->model_id);
        auto stored = storage::load_messages(*fixture.app_state->database, imported->id);
        ASSERT_TRUE(is_ok(stored));
        ASSERT_EQ(stored->size(), c.messages);
        // Stored contents are trimmed: " message 1 " is kept as "message 1".
        EXPECT_EQ(stored->back().content, fmt::format("message {}", c.messages - 1));
        // Imported messages get new timestamps, later than the file's created_at of 5.
        EXPECT_GT(stored->front().created_at, 5);
    }
}

// The commands end to end through the harness: export, save, import, refusals.
TEST(TranscriptCommands, ExportSaveAndImportThroughTheHarness) {
    // The database is seeded directly, and its handle goes out of scope at the end of the block
    // before the harness opens the same file.
    test::TempDir dir;
    std::string trip_id;
    {
        auto database = storage::open_shared_database(dir / "data" / "quelvarn.db");
        ASSERT_TRUE(is_ok(database));
        auto trip = storage::insert_conversation(**database, "Trip");
        ASSERT_TRUE(is_ok(trip));
        trip_id = trip->id;
        ASSERT_TRUE(is_ok(storage::update_conversation_model(**database, trip_id, std::string("qwen"))));
        // The trailing space in "Hello " is gone in both the markdown export and the re-imported
        // copy.
        ASSERT_TRUE(is_ok(storage::append_message(**database, trip_id, Role::User, "Hello ")));
        ASSERT_TRUE(is_ok(storage::append_message(**database, trip_id, Role::Assistant, "Hi")));
    }
    auto session = test::HarnessSession::start(dir / "data");
    ASSERT_TRUE(is_ok(session));
    // On a failed call the lambda records the failure and returns empty JSON, so the checks after
    // it still run.
    auto call = [&](std::string_view command, Json args) {
        auto reply = session->call(command, std::move(args));
        EXPECT_TRUE(is_ok(reply));
        return reply ? *reply : core::OrderedJson();
    };

    auto markdown = call("export_conversation", {{"id", trip_id}, {"format", "markdown"}});
    EXPECT_EQ(markdown["ok"]["suggested_name"], "Trip.md");
    // Markdown puts the title as a heading, then the model, a rule, and each message under "You"
    // or "Quelvarn".
    EXPECT_EQ(markdown["ok"]["contents"], "# Trip\n\n*Model: qwen*\n\n---\n\n## You\n\nHello\n\n## Quelvarn\n\nHi\n");

    auto json = call("export_conversation", {{"id", trip_id}, {"format", "json"}});
    EXPECT_EQ(json["ok"]["suggested_name"], "Trip.json");
    auto const saved_path = (dir / "Trip.json").string();
    auto saved = call("save_text_file", {{"path", saved_path}, {"contents", json["ok"]["contents"]}});
    // save_text_file answers with the path it wrote to.
    EXPECT_EQ(saved["ok"], saved_path);

    auto imported = call("import_conversation", {{"path", saved_path}});
    ASSERT_TRUE(imported.contains("ok")) << imported.dump();
    // The re-imported conversation gets the suffixed title, keeps the exported model_id, and gets
    // a new id.
    EXPECT_EQ(imported["ok"]["title"], "Trip (imported)");
    EXPECT_EQ(imported["ok"]["model_id"], "qwen");
    EXPECT_NE(imported["ok"]["id"], trip_id);

    test::write_text_file(dir / "v2.json", transcript_text("Trip", {{"user", "x"}}, 2));
    auto v2 = call("import_conversation", {{"path", (dir / "v2.json").string()}});
    // A version 2 file is refused through the harness with code unsupported.
    EXPECT_EQ(v2["err"]["code"], "unsupported");

    auto refused = call("save_text_file", {{"path", (dir / "Trip.pdf").string()}, {"contents", "x"}});
    // Only the .md, .json and .txt extensions can be saved, and the message names the refused
    // extension.
    EXPECT_EQ(refused["err"],
              (core::OrderedJson{{"code", "invalid_input"},
                                 {"message", "invalid input: Quelvarn saves .md, .json and .txt files, not .pdf"}}));
    auto unknown = call("export_conversation", {{"id", "nope"}, {"format", "json"}});
    EXPECT_EQ(unknown["err"]["code"], "not_found");
    auto bad_format = call("export_conversation", {{"id", trip_id}, {"format", "Markdown"}});
    // Format names are matched exactly, so "Markdown" is an argument error, returned as a plain
    // string.
    EXPECT_TRUE(bad_format["err"].is_string()) << bad_format.dump();
    ASSERT_TRUE(is_ok(session->finish()));

    // After the session ends the database is opened again to read the imported messages as they
    // were stored.
    auto database = storage::open_shared_database(dir / "data" / "quelvarn.db");
    ASSERT_TRUE(is_ok(database));
    auto copied = storage::load_messages(**database, imported["ok"]["id"].get<std::string>());
    ASSERT_TRUE(is_ok(copied));
    ASSERT_EQ(copied->size(), 2u);
    EXPECT_EQ((*copied)[0].role, Role::User);
    EXPECT_EQ((*copied)[0].content, "Hello");
    EXPECT_EQ((*copied)[1].role, Role::Assistant);
    EXPECT_EQ((*copied)[1].content, "Hi");
}

} // namespace
} // namespace quelvarn::desktop::commands
