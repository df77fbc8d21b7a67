#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>

#include <storage/conversations.h>
#include <storage/messages.h>

#include <desktop/commands/transcript.h>
#include <desktop/commands/transcript_commands.h>
#include <desktop/state/setup.h>
#include <test_support/command_harness_client.h>
#include <test_support/temp_dir.h>

namespace quelvarn::desktop::commands {
namespace {

namespace fs = std::filesystem;
using core::ChatMessage;
using core::Conversation;
using core::ErrorKind;
using core::Json;
using core::Role;

Conversation conversation(std::string title, std::optional<std::string> model_id) {
    return {"c1", std::move(title), std::move(model_id), 100, 200};
}

ChatMessage message(Role role, std::string content) {
    return {"m", "c1", role, std::move(content), 1700000000, std::nullopt};
}

TEST(TranscriptMarkdown, HeadingsModelLineAndTrimmedContents) {
    std::vector<ChatMessage> const chat = {message(Role::User, "Hello "), message(Role::Assistant, "Hi"),
                                           message(Role::System, "\n *raw* <b> ")};
    EXPECT_EQ(conversation_markdown(conversation("Trip", "qwen"), std::span(chat).first(2)),
              "# Trip\n\n*Model: qwen*\n\n---\n\n## You\n\nHello\n\n## Quelvarn\n\nHi\n");
    EXPECT_EQ(conversation_markdown(conversation("A # b", std::nullopt), std::span(chat).subspan(2)),
              "# A # b\n\n---\n\n## System\n\n*raw* <b>\n");
    EXPECT_EQ(conversation_markdown(conversation("Empty", std::nullopt), {}), "# Empty\n\n---\n");
}

TEST(TranscriptFileName, StemFromTheTitle) {
    struct Case {
        std::string title;
        ExportFormat format;
        std::string want;
    };
    Case const cases[] = {
        {"Trip", ExportFormat::Markdown, "Trip.md"},
        {"Hello, World!", ExportFormat::Json, "Hello- World.json"},
        {"?!. ", ExportFormat::Markdown, "quelvarn-chat.md"},
        {" -über\tnacht_2- ", ExportFormat::Markdown, "über-nacht_2.md"},
        {"Отчёт ٣ 東京", ExportFormat::Json, "Отчёт ٣ 東京.json"},
        {"- a -", ExportFormat::Markdown, "a.md"},
        {std::string(80, 'x'), ExportFormat::Markdown, std::string(60, 'x') + ".md"},
        // The cut is not trimmed again.
        {std::string(59, 'x') + " yz", ExportFormat::Markdown, std::string(59, 'x') + " .md"},
        {std::string(30, 'a') + "é" + std::string(40, 'b'), ExportFormat::Markdown,
         std::string(30, 'a') + "é" + std::string(29, 'b') + ".md"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(suggested_file_name(c.title, c.format), c.want);
    }
}

TEST(TranscriptJson, WrittenIndentedAndReadBack) {
    std::vector<ChatMessage> const chat = {message(Role::User, "a \"quoted\"\nline é")};
    auto text = transcript_to_text(transcript_of(conversation("T", std::nullopt), chat, 42));
    EXPECT_EQ(text,
              "{\n  \"version\": 1,\n  \"exported_by\": \"Quelvarn 1.1.0-beta.4\",\n  \"exported_at\": 42,\n"
              "  \"title\": \"T\",\n  \"model_id\": null,\n  \"messages\": [\n    {\n      \"role\": \"user\",\n"
              "      \"content\": \"a \\\"quoted\\\"\\nline é\",\n      \"created_at\": 1700000000\n    }\n  ]\n}");
    EXPECT_NE(transcript_to_text(transcript_of(conversation("T", "m"), {}, 0)).find("\"messages\": []"),
              std::string::npos);

    auto read = transcript_from_json(Json::parse(text));
    ASSERT_TRUE(is_ok(read));
    EXPECT_EQ(read->title, "T");
    EXPECT_FALSE(read->model_id);
    ASSERT_EQ(read->messages.size(), 1u);
    EXPECT_EQ(read->messages[0].content, "a \"quoted\"\nline é");
}

TEST(TranscriptJson, ReadingRules) {
    auto const message_ok = R"({"role":"assistant","content":"x"})";
    struct Case {
        std::string document;
        std::string error; // empty: reads
    };
    Case const cases[] = {
        {R"({"messages":[MSG],"title":"t","exported_at":-5,"exported_by":"","version":7,"extra":{"a":[1]}})", ""},
        {R"([1,"by",0,"t",null,[["system","s",null],MSG]])", ""},
        {R"({"version":1,"exported_by":"","exported_at":0,"title":"t","model_id":"m","messages":[]})", ""},
        {R"({"version":1,"exported_by":"","exported_at":0,"messages":[]})", "missing member `title`"},
        {R"([1,"by",0,"t",null])", "expected a transcript (an object or an array of 6 values), found an array of 5 "
                                   "values"},
        {R"("text")", "expected a transcript (an object or an array of 6 values), found string"},
        {R"({"version":-1,"exported_by":"","exported_at":0,"title":"t","messages":[]})",
         "`version` must be an unsigned 32-bit integer, found -1"},
        {R"({"version":1,"exported_by":"","exported_at":0,"title":"t","model_id":3,"messages":[]})",
         "`model_id` must be a string or null, found 3"},
        {R"({"version":1,"exported_by":"","exported_at":0,"title":"t","messages":[MSG,{"role":"User","content":""}]})",
         "messages[1]: unknown role `User`, expected one of `system`, `user`, `assistant`"},
        {R"({"version":1,"exported_by":"","exported_at":0,"title":"t","messages":[["user","x"]]})",
         "messages[0]: expected a transcript message (an object or an array of 3 values), found an array of 2 values"},
        {R"({"version":1,"exported_by":"","exported_at":0,"title":"t","messages":[{"role":"user"}]})",
         "messages[0]: missing member `content`"},
        {R"({"version":1,"exported_by":"","exported_at":0,"title":"t","messages":[{"role":"user","content":1}]})",
         "messages[0]: `content` must be a string, found 1"},
        {R"({"version":1,"exported_by":"","exported_at":0,"title":"t","messages":[{"role":"user","content":"",)"
         R"("created_at":1.5}]})",
         "messages[0]: `created_at` must be a signed 64-bit integer, found 1.5"},
    };
    for (auto const& c : cases) {
        auto document = c.document;
        for (auto at = document.find("MSG"); at != std::string::npos; at = document.find("MSG"))
            document.replace(at, 3, message_ok);
        SCOPED_TRACE(document);
        auto read = transcript_from_json(Json::parse(document));
        if (c.error.empty()) {
            EXPECT_TRUE(is_ok(read));
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), core::CoreError::invalid_input(c.error));
        }
    }
}

// AppState over a fresh database, for calling the command bodies directly.
struct StateFixture {
    test::TempDir dir;
    std::shared_ptr<state::AppState> app_state;

    StateFixture() {
        auto database = storage::open_shared_database(dir / "data" / "quelvarn.db");
        EXPECT_TRUE(is_ok(database));
        auto made = state::new_app_state(app_paths_for(dir / "data"), *database);
        EXPECT_TRUE(is_ok(made));
        app_state = *made;
    }

    std::size_t conversation_count() {
        auto all = storage::list_conversations(*app_state->database);
        return all ? all->size() : 0;
    }
};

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
    test::write_text_file(dir / "folder" / "keep", "");
    test::write_text_file(dir / "chat.md", "# Trip\n");
    test::write_text_file(dir / "latin1.json", "{\"title\":\"caf\xe9\"}");
    test::write_text_file(dir / "v2.json", transcript_text("t", {{"user", "x"}}, 2));
    test::write_text_file(dir / "blank-title.json", transcript_text(" \n", {{"user", "x"}}));
    test::write_text_file(dir / "empty.json", transcript_text("t", {}));
    test::write_text_file(dir / "second-empty.json", transcript_text("t", {{"user", "a"}, {"assistant", " \t"}}));
    test::write_text_file(dir / "twice.json", R"({"title":"a","title":"b"})");
    test::write_text_file(dir / "trailing.json", transcript_text("t", {{"user", "x"}}) + " x");
    test::write_text_file(dir / "big.json", "");
    fs::resize_file(dir / "big.json", kTranscriptFileLimit + 1);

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
        {root + "/empty.json", ErrorKind::InvalidInput, "this transcript contains no messages"},
        {root + "/second-empty.json", ErrorKind::InvalidInput, "message 2: invalid input: message must not be empty"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        auto imported = import_conversation(*fixture.app_state, c.path);
        ASSERT_FALSE(imported);
        EXPECT_EQ(imported.error().kind, c.kind);
        if (c.text.ends_with("…"))
            EXPECT_TRUE(imported.error().text.starts_with(c.text.substr(0, c.text.size() - 3)))
                << imported.error().text;
        else
            EXPECT_EQ(imported.error().text, c.text);
    }
    EXPECT_EQ(fixture.conversation_count(), 0u);
}

TEST(ImportConversation, TitlesLimitsAndStoredMessages) {
    struct Case {
        std::string title;
        std::size_t messages;
        std::string want_title;
    };
    Case const cases[] = {
        {"  Trip ", 2, "Trip (imported)"},
        {std::string(188, 'a'), 1, std::string(188, 'a') + " (imported)"},
        {std::string(195, 'a'), 1, std::string(195, 'a')},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.title.substr(0, 20));
        StateFixture fixture;
        std::vector<std::pair<std::string, std::string>> chat;
        for (std::size_t index = 0; index < c.messages; ++index)
            chat.emplace_back(index % 2 ? "assistant" : "user", fmt::format(" message {} ", index));
        test::write_text_file(fixture.dir / "t.json", transcript_text(c.title, chat));
        auto imported = import_conversation(*fixture.app_state, (fixture.dir / "t.json").string());
        ASSERT_TRUE(is_ok(imported));
        EXPECT_EQ(imported->title, c.want_title);
        EXPECT_FALSE(imported->model_id);
        auto stored = storage::load_messages(*fixture.app_state->database, imported->id);
        ASSERT_TRUE(is_ok(stored));
        ASSERT_EQ(stored->size(), c.messages);
        EXPECT_EQ(stored->back().content, fmt::format("message {}", c.messages - 1));
        EXPECT_GT(stored->front().created_at, 5);
    }
}

TEST(ImportConversation, TheMessageLimitIsInclusive) {
    Transcript transcript;
    transcript.title = "t";
    transcript.messages.assign(kTranscriptMaxMessages, TranscriptMessage{Role::User, "x", std::nullopt});
    EXPECT_TRUE(is_ok(check_transcript(transcript)));
    transcript.messages.push_back(transcript.messages.back());
    EXPECT_EQ(
        check_transcript(transcript).error(),
        core::CoreError::invalid_input("a transcript may contain at most 10000 messages, and this one has 10001"));
}

TEST(SaveTextFile, ChecksThenWrites) {
    test::TempDir dir;
    auto const root = dir.path().string();
    test::write_text_file(dir / "old.txt", "old contents that are longer");
    test::write_text_file(dir / "file", "");
    struct Case {
        std::string path;
        std::string error; // empty: written
    };
    Case const cases[] = {
        {root + "/notes.MD", ""},
        {root + "/old.txt", ""},
        {root + "/x.Json", ""},
        {"notes.md", "a file is saved to a full path"},
        {"", "a file is saved to a full path"},
        {root + "/report.pdf", "Quelvarn saves .md, .json and .txt files, not .pdf"},
        {root + "/README", "Quelvarn saves .md, .json and .txt files, not ."},
        {root + "/.md", "Quelvarn saves .md, .json and .txt files, not ."},
        {root + "/a.md/", "Quelvarn saves .md, .json and .txt files, not ."},
        {"/", "Quelvarn saves .md, .json and .txt files, not ."},
        {root + "/missing/x.md", root + "/missing is not a folder"},
        {root + "/file/x.md", root + "/file is not a folder"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        auto saved = save_text_file(c.path, "new");
        if (c.error.empty()) {
            ASSERT_TRUE(is_ok(saved));
            EXPECT_EQ(*saved, c.path);
            EXPECT_EQ(test::read_text_file(c.path), "new");
        } else {
            ASSERT_FALSE(saved);
            EXPECT_EQ(saved.error(), core::CoreError::invalid_input(c.error));
        }
    }
    auto too_big = save_text_file(root + "/big.txt", std::string(kTranscriptFileLimit + 1, 'x'));
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().text, "this export is 32 MB, and Quelvarn writes up to 32 MB");
    EXPECT_TRUE(is_ok(save_text_file(root + "/edge.txt", std::string(kTranscriptFileLimit, 'x'))));
}

TEST(SaveTextFile, ReplacingKeepsPermissionsAndWritesThroughALink) {
    test::TempDir dir;
    test::write_text_file(dir / "private.md", "old");
    ::chmod((dir / "private.md").c_str(), 0600);
    fs::create_symlink(dir / "private.md", dir / "link.md");

    ASSERT_TRUE(is_ok(save_text_file((dir / "link.md").string(), "new")));
    EXPECT_TRUE(fs::is_symlink(dir / "link.md"));
    EXPECT_EQ(test::read_text_file(dir / "private.md"), "new");
    struct stat info {};
    ASSERT_EQ(::stat((dir / "private.md").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(SaveTextFile, AFailedWriteLeavesTheOldFileWhole) {
    test::TempDir dir;
    test::write_text_file(dir / "keep.md", "the user's notes");
    // A file size limit makes the write fail part-way, as a full disk would.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit small = old_limit;
    small.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto saved = save_text_file((dir / "keep.md").string(), std::string(100000, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, ErrorKind::Io);
    EXPECT_TRUE(saved.error().text.starts_with("cannot save the file: File too large (os error 27)"))
        << saved.error().text;
    EXPECT_EQ(test::read_text_file(dir / "keep.md"), "the user's notes");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// The commands end to end through the harness: export, save, import, refusals.
TEST(TranscriptCommands, ExportSaveAndImportThroughTheHarness) {
    test::TempDir dir;
    std::string trip_id;
    {
        auto database = storage::open_shared_database(dir / "data" / "quelvarn.db");
        ASSERT_TRUE(is_ok(database));
        auto trip = storage::insert_conversation(**database, "Trip");
        ASSERT_TRUE(is_ok(trip));
        trip_id = trip->id;
        ASSERT_TRUE(is_ok(storage::update_conversation_model(**database, trip_id, std::string("qwen"))));
        ASSERT_TRUE(is_ok(storage::append_message(**database, trip_id, Role::User, "Hello ")));
        ASSERT_TRUE(is_ok(storage::append_message(**database, trip_id, Role::Assistant, "Hi")));
    }
    auto session = test::HarnessSession::start(dir / "data");
    ASSERT_TRUE(is_ok(session));
    auto call = [&](std::string_view command, Json args) {
        auto reply = session->call(command, std::move(args));
        EXPECT_TRUE(is_ok(reply));
        return reply ? *reply : core::OrderedJson();
    };

    auto markdown = call("export_conversation", {{"id", trip_id}, {"format", "markdown"}});
    EXPECT_EQ(markdown["ok"]["suggested_name"], "Trip.md");
    EXPECT_EQ(markdown["ok"]["contents"], "# Trip\n\n*Model: qwen*\n\n---\n\n## You\n\nHello\n\n## Quelvarn\n\nHi\n");

    auto json = call("export_conversation", {{"id", trip_id}, {"format", "json"}});
    EXPECT_EQ(json["ok"]["suggested_name"], "Trip.json");
    auto const saved_path = (dir / "Trip.json").string();
    auto saved = call("save_text_file", {{"path", saved_path}, {"contents", json["ok"]["contents"]}});
    EXPECT_EQ(saved["ok"], saved_path);

    auto imported = call("import_conversation", {{"path", saved_path}});
    ASSERT_TRUE(imported.contains("ok")) << imported.dump();
    EXPECT_EQ(imported["ok"]["title"], "Trip (imported)");
    EXPECT_EQ(imported["ok"]["model_id"], "qwen");
    EXPECT_NE(imported["ok"]["id"], trip_id);

    test::write_text_file(dir / "v2.json", transcript_text("Trip", {{"user", "x"}}, 2));
    auto v2 = call("import_conversation", {{"path", (dir / "v2.json").string()}});
    EXPECT_EQ(v2["err"]["code"], "unsupported");

    auto refused = call("save_text_file", {{"path", (dir / "Trip.pdf").string()}, {"contents", "x"}});
    EXPECT_EQ(refused["err"],
              (core::OrderedJson{{"code", "invalid_input"},
                                 {"message", "invalid input: Quelvarn saves .md, .json and .txt files, not .pdf"}}));
    auto unknown = call("export_conversation", {{"id", "nope"}, {"format", "json"}});
    EXPECT_EQ(unknown["err"]["code"], "not_found");
    auto bad_format = call("export_conversation", {{"id", trip_id}, {"format", "Markdown"}});
    EXPECT_TRUE(bad_format["err"].is_string()) << bad_format.dump();
    ASSERT_TRUE(is_ok(session->finish()));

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
