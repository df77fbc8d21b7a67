/*
 * Tests the chat export and import path: rendering a conversation as Markdown, suggesting a file
 * name from its title, writing a versioned JSON transcript and reading one back under exact rules,
 * checking import limits, and saving exported text to disk. The two helpers below build a fixed
 * conversation and fixed messages, so every expected output can be written out in full. The save
 * tests run in a temporary folder and then count its entries, to show that replacing a file leaves
 * no extra file behind. They depend on POSIX file behaviour: chmod, symlinks and a file size
 * rlimit.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>

#include <core/chat_transcript.h>
#include <test_support/temp_dir.h>

namespace quelvarn::core {
namespace {

namespace fs = std::filesystem;

// The id "c1" and the two numbers 100 and 200 are fixed, so only the title and the model id vary
// between tests. None of the expected outputs below contain those numbers.
Conversation conversation(std::string title, std::optional<std::string> model_id) {
    return {"c1", std::move(title), std::move(model_id), 100, 200};
}

// Every message shares the id "m", the conversation "c1" and created_at 1700000000, which is why
// the JSON expectation shows that value. The last field is left empty.
ChatMessage message(Role role, std::string content) {
    return {"m", "c1", role, std::move(content), 1700000000, std::nullopt};
}

// The expected Markdown is "# title", an italic model line only when model_id is set, a rule, then
// one "##" heading per message with its content trimmed. User shows as "You", Assistant as
// "Quelvarn" and System as "System". Content and title are not escaped: "*raw* <b>" and the "#" in
// "A # b" pass through unchanged.
TEST(TranscriptMarkdown, HeadingsModelLineAndTrimmedContents) {
    std::vector<ChatMessage> const chat = {message(Role::User, "Hello "), message(Role::Assistant, "Hi"),
                                           message(Role::System, "\n *raw* <b> ")};
    // first(2) takes the user and assistant messages, and "Hello " loses its trailing space.
    EXPECT_EQ(conversation_markdown(conversation("Trip", "qwen"), std::span(chat).first(2)),
              "# Trip\n\n*Model: qwen*\n\n---\n\n## You\n\nHello\n\n## Quelvarn\n\nHi\n");
    // subspan(2) is only the system message. Its leading newline and space and its trailing space
    // are trimmed. With no model id, the model line is left out entirely.
    EXPECT_EQ(conversation_markdown(conversation("A # b", std::nullopt), std::span(chat).subspan(2)),
              "# A # b\n\n---\n\n## System\n\n*raw* <b>\n");
    // With no messages, the output ends right after the rule.
    EXPECT_EQ(conversation_markdown(conversation("Empty", std::nullopt), {}), "# Empty\n\n---\n");
}

// The name follows from these cases. Characters such as "," and a tab become "-", while letters,
// digits, "_" and spaces stay, in any script. Leading and trailing spaces and dashes are then
// trimmed. A title that trims to nothing falls back to "quelvarn-chat". The stem is cut to 60
// characters, not bytes: 30 "a" + "é" + 29 "b" is 60 characters. Only the extension depends on the
// format.
TEST(TranscriptFileName, StemFromTheTitle) {
    struct Case {
        std::string title;
        ExportFormat format;
        std::string want;
    };
    // In the 59 "x" + " yz" case, the cut keeps exactly 60 characters, 59 "x" and one space.
    // Because trimming happens before the cut, that trailing space survives.
    Case const cases[] = {
        {"Trip", ExportFormat::Markdown, "Trip.md"},
        {"Hello, World!", ExportFormat::JsonTranscript, "Hello- World.json"},
        {"?!. ", ExportFormat::Markdown, "quelvarn-chat.md"},
        {" -über\tnacht_2- ", ExportFormat::Markdown, "über-nacht_2.md"},
        {"Отчёт ٣ 東京", ExportFormat::JsonTranscript, "Отчёт ٣ 東京.json"},
        {"- a -", ExportFormat::Markdown, "a.md"},
        {std::string(80, 'x'), ExportFormat::Markdown, std::string(60, 'x') + ".md"},
        // The cut is not trimmed again.
        {std::string(59, 'x') + " yz", ExportFormat::Markdown, std::string(59, 'x') + " .md"},
        {std::string(30, 'a') + "é" + std::string(40, 'b'), ExportFormat::Markdown,
         std::string(30, 'a') + "é" + std::string(29, 'b') + ".md"},
    };
    for (auto const& c : cases) {
        // SCOPED_TRACE labels any failure with the title of the case that caused it.
        SCOPED_TRACE(c.title);
        EXPECT_EQ(suggested_file_name(c.title, c.format), c.want);
    }
}

// The JSON is indented by two spaces, with keys in a fixed order: version, exported_by,
// exported_at, title, model_id, messages. A missing model id is written as null. Quotes and
// newlines are escaped, while "é" stays raw UTF-8. The third argument of transcript_of becomes
// exported_at, here 42.
TEST(TranscriptJson, WrittenIndentedAndReadBack) {
    std::vector<ChatMessage> const chat = {message(Role::User, "a \"quoted\"\nline é")};
    auto text = transcript_to_text(transcript_of(conversation("T", std::nullopt), chat, 42));
    EXPECT_EQ(text,
              "{\n  \"version\": 1,\n  \"exported_by\": \"Quelvarn 1.1.0-beta.4\",\n  \"exported_at\": 42,\n"
              "  \"title\": \"T\",\n  \"model_id\": null,\n  \"messages\": [\n    {\n      \"role\": \"user\",\n"
              "      \"content\": \"a \\\"quoted\\\"\\nline é\",\n      \"created_at\": 1700000000\n    }\n  ]\n}");
    // An empty message list is written inline as "[]" instead of an opened and closed block.
    EXPECT_NE(transcript_to_text(transcript_of(conversation("T", "m"), {}, 0)).find("\"messages\": []"),
              std::string::npos);

    // Parsing the written text back returns the same title, no model id, and the original content
    // with its escapes undone.
    auto read = transcript_from_json(Json::parse(text));
    ASSERT_TRUE(is_ok(read));
    EXPECT_EQ(read->title, "T");
    EXPECT_FALSE(read->model_id);
    ASSERT_EQ(read->messages.size(), 1u);
    EXPECT_EQ(read->messages[0].content, "a \"quoted\"\nline é");
}

// An empty error means the document must read. Otherwise the exact invalid_input text is expected.
// A transcript can be an object, with members in any order and unknown extras ignored, or a
// 6-value array: version, exported_by, exported_at, title, model_id, messages. A message can
// likewise be an object or a 3-value array: role, content, created_at. The first case reads with
// version 7 and exported_at -5, so only the types of those members are checked. Errors inside a
// message are prefixed with "messages[i]: ".
TEST(TranscriptJson, ReadingRules) {
    // This message has no created_at, so that member is optional in object form.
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
        // Every "MSG" in the document is replaced with message_ok before parsing. Each search
        // starts again from the beginning, and the loop ends because message_ok itself contains no
        // "MSG".
        for (auto at = document.find("MSG"); at != std::string::npos; at = document.find("MSG"))
            document.replace(at, 3, message_ok);
        SCOPED_TRACE(document);
        // The document goes through Json::parse first, so these cases test the shape rules of
        // transcript_from_json rather than JSON syntax.
        auto read = transcript_from_json(Json::parse(document));
        if (c.error.empty()) {
            EXPECT_TRUE(is_ok(read));
        } else {
            ASSERT_FALSE(read);
            // The whole CoreError is compared, so both the invalid_input kind and the exact text
            // must match.
            EXPECT_EQ(read.error(), CoreError::invalid_input(c.error));
        }
    }
}

// kTranscriptMaxMessages messages pass and one more is refused. The error states the limit as
// 10000 and gives the actual count.
TEST(ImportConversation, TheMessageLimitIsInclusive) {
    Transcript transcript;
    transcript.title = "t";
    transcript.messages.assign(kTranscriptMaxMessages, TranscriptMessage{Role::User, "x", std::nullopt});
    EXPECT_TRUE(is_ok(check_transcript(transcript)));
    transcript.messages.push_back(transcript.messages.back());
    EXPECT_EQ(check_transcript(transcript).error(),
              CoreError::invalid_input("a transcript may contain at most 10000 messages, and this one has 10001"));
}

// Only model_id can fail here, because the title and a single message are valid. 200 bytes pass
// and 201 are refused, and the error gives both numbers.
TEST(ImportConversation, AModelIdLongerThanAnyModelsIsRefused) {
    Transcript transcript;
    transcript.title = "t";
    transcript.messages.push_back(TranscriptMessage{Role::User, "x", std::nullopt});
    transcript.model_id = std::string(200, 'm');
    EXPECT_TRUE(is_ok(check_transcript(transcript)));
    transcript.model_id->push_back('m');
    EXPECT_EQ(check_transcript(transcript).error(),
              CoreError::invalid_input("a transcript's model_id may have at most 200 bytes, and this one has 201"));
}

// save_text_file checks the path before writing and returns the given path on success. The
// extension check ignores case, so ".MD" and ".Json" are accepted. Relative and empty paths are
// refused. No extension, a name that is only ".md", or a trailing slash all report an empty
// extension ("not ."). "/" and "//" have no parent folder. A parent that is missing, or that is a
// regular file, is named in the error.
TEST(SaveTextFile, ChecksThenWrites) {
    quelvarn::test::TempDir dir;
    auto const root = dir.path().string();
    // The old contents are longer than "new", so any leftover tail after a replacement would show
    // up when the file is read back.
    quelvarn::test::write_text_file(dir / "old.txt", "old contents that are longer");
    // "file" is a regular file, so the last case can use it as a parent path that is not a folder.
    quelvarn::test::write_text_file(dir / "file", "");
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
        {"/", "that location has no folder to write into"},
        {"//", "that location has no folder to write into"},
        {root + "/missing/x.md", root + "/missing is not a folder"},
        {root + "/file/x.md", root + "/file is not a folder"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        auto saved = save_text_file(c.path, "new");
        if (c.error.empty()) {
            ASSERT_TRUE(is_ok(saved));
            EXPECT_EQ(*saved, c.path);
            EXPECT_EQ(quelvarn::test::read_text_file(c.path), "new");
        } else {
            ASSERT_FALSE(saved);
            EXPECT_EQ(saved.error(), CoreError::invalid_input(c.error));
        }
    }
    // One byte over kTranscriptFileLimit is refused, and exactly the limit is accepted. The error
    // gives both sizes in whole megabytes, so a size one byte over still reads as 32 MB.
    auto too_big = save_text_file(root + "/big.txt", std::string(kTranscriptFileLimit + 1, 'x'));
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().text, "this export is 32 MB, and Quelvarn writes up to 32 MB");
    EXPECT_TRUE(is_ok(save_text_file(root + "/edge.txt", std::string(kTranscriptFileLimit, 'x'))));
}

TEST(SaveTextFile, ReplacingKeepsPermissionsAndWritesThroughALink) {
    quelvarn::test::TempDir dir;
    quelvarn::test::write_text_file(dir / "private.md", "old");
    ::chmod((dir / "private.md").c_str(), 0600);
    fs::create_symlink(dir / "private.md", dir / "link.md");

    // Saving through a symlink writes into its target. The link stays a link, the target gets the
    // new contents and keeps 0600, and the folder still holds only the two entries.
    ASSERT_TRUE(is_ok(save_text_file((dir / "link.md").string(), "new")));
    EXPECT_TRUE(fs::is_symlink(dir / "link.md"));
    EXPECT_EQ(quelvarn::test::read_text_file(dir / "private.md"), "new");
    struct stat info {};
    ASSERT_EQ(::stat((dir / "private.md").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(SaveTextFile, AFailedWriteLeavesTheOldFileWhole) {
    quelvarn::test::TempDir dir;
    quelvarn::test::write_text_file(dir / "keep.md", "the user's notes");
    // A file size limit makes the write fail part-way, as a full disk would.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit small = old_limit;
    // The soft limit is 4096 bytes and the new contents are 100000 bytes, so the write stops
    // part-way.
    small.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto saved = save_text_file((dir / "keep.md").string(), std::string(100000, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, ErrorKind::Io);
    // The error is an Io error whose text starts with the EFBIG message and its number.
    EXPECT_TRUE(saved.error().text.starts_with("cannot save the file: File too large (os error 27)"))
        << saved.error().text;
    EXPECT_EQ(quelvarn::test::read_text_file(dir / "keep.md"), "the user's notes");
    // A single entry means the temporary file was removed after the failure, and the original file
    // still holds its old text.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

} // namespace
} // namespace quelvarn::core
