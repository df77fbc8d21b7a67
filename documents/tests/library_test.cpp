/*
 * Tests the document library through its free functions. Opening a file by its full path yields a
 * record whose JSON the page reads. Refused paths leave the library empty, and the library caps
 * both how many documents are open and their total characters. Records live in a map reached
 * through library.lock(); once a holder throws while holding it, open, list and close all report
 * the poisoned lock. A separate run table keeps cancellation flags and the request each run waits
 * on, and stop_accepting cancels them all and refuses later threads until join.
 */
#include <documents/library.h>
#include <documents/task_runs.h>

#include <atomic>
#include <stdexcept>

#include <gtest/gtest.h>
#include <test_support/temp_dir.h>

using namespace quelvarn::documents;
using quelvarn::test::TempDir;
using quelvarn::test::write_text_file;

namespace {

// Collapses a result to "opened" on success or to its displayed error, so one EXPECT_EQ can
// compare either outcome with a single string.
std::string failure_text(quelvarn::core::Result<DocumentRecord> const& opened) {
    return opened ? std::string("opened") : opened.error().display();
}

// A record placed straight into the library, for orders that depend on the clock.
void put(DocumentLibrary& library, std::string id, std::int64_t opened_at) {
    // The lock is held for the whole insert; in a void helper a failing ASSERT_TRUE returns from
    // the helper only, not from the calling test.
    auto documents = library.lock();
    ASSERT_TRUE(documents.has_value());
    // Only id and opened_at are set, which is all the listing order needs.
    DocumentRecord record;
    record.id = id;
    record.opened_at = opened_at;
    (**documents)[id] = OpenDocument{record, "text"};
}

} // namespace

TEST(DocumentLibrary, OpensAFileAsTheRecordThePageReads) {
    TempDir dir;
    write_text_file(dir / "notes.txt", "Hello world\n");
    std::filesystem::create_symlink(dir / "notes.txt", dir / "link.md");
    DocumentLibrary library;

    // Opened through a symbolic link whose name ends in .md; the expectations show that the
    // target's name and plain_text format win.
    auto opened = open_document(library, (dir / "link.md").string());
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    // A link opens under its target's name and format.
    EXPECT_EQ(opened->name, "notes.txt");
    EXPECT_TRUE(opened->id.starts_with("doc-"));
    // The "doc-" prefix plus 32 characters, 36 in all.
    EXPECT_EQ(opened->id.size(), 4u + 32u);
    auto json = document_record_json(*opened);
    // id and opened_at differ on every run, so they are removed before the rest is compared
    // exactly.
    json.erase("id");
    json.erase("opened_at");
    // "Hello world\n" is 12 bytes on disk, but the kept text drops the trailing newline: 11
    // characters, 2 words, 3 estimated tokens.
    EXPECT_EQ(json.dump(), R"({"name":"notes.txt","format":"plain_text","size_bytes":12,"characters":11,"words":2,)"
                           R"("estimated_tokens":3,"state":{"kind":"ready"}})");
    std::vector<std::string> keys;
    // Key order is checked as well as values: id first, opened_at last, in the order the dumped
    // object iterates.
    auto const full = document_record_json(*opened);
    for (auto const& [key, value] : full.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "format", "size_bytes", "characters", "words",
                                              "estimated_tokens", "state", "opened_at"}));

    // The same file again is a second entry.
    auto again = open_document(library, (dir / "notes.txt").string());
    ASSERT_TRUE(again.has_value());
    // The same file opened twice makes two entries with distinct ids rather than reusing the
    // first.
    EXPECT_NE(again->id, opened->id);
    // document_text reads the locked map, so the guard in documents stays alive until the test
    // ends.
    auto documents = library.lock();
    ASSERT_TRUE(documents.has_value());
    // The stored text is the normalised one, without the file's trailing newline.
    auto text = document_text(**documents, opened->id);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "Hello world");
}

TEST(DocumentLibrary, RefusesPathsThatNameNoReadableFile) {
    TempDir dir;
    auto const folder = dir.path().string();
    struct Case {
        std::string path;
        std::string expected;
    };
    // Empty and blank paths count as no choice. A leading space makes a path not full, so input is
    // not trimmed before that check. A missing file carries the OS error text, and a folder is
    // refused as not a file.
    std::vector<Case> const cases = {
        {"", "invalid input: no file was chosen"},
        {"   ", "invalid input: no file was chosen"},
        {"notes.txt", "invalid input: a document is opened by its full path"},
        {" /tmp/notes.txt", "invalid input: a document is opened by its full path"},
        {folder + "/missing.txt", "invalid input: " + folder +
                                      "/missing.txt cannot be opened: No such file or "
                                      "directory (os error 2)"},
        {folder, "invalid input: " + folder + " is not a file"},
    };
    DocumentLibrary library;
    for (auto const& c : cases)
        EXPECT_EQ(failure_text(open_document(library, c.path)), c.expected) << c.path;
    // No refused path may leave an entry behind.
    auto listed = list_documents(library);
    ASSERT_TRUE(listed.has_value());
    EXPECT_TRUE(listed->empty());
}

TEST(DocumentLibrary, KeepsTwentyDocumentsAndFourMillionCharacters) {
    TempDir dir;
    write_text_file(dir / "a.txt", "a");
    write_text_file(dir / "n.rtf", "not read");
    DocumentLibrary library;
    std::string first;
    // Twenty opens of one file fill the count limit; first ends up holding the id of the last one
    // opened.
    for (int i = 0; i < 20; ++i) {
        auto opened = open_document(library, (dir / "a.txt").string());
        ASSERT_TRUE(opened.has_value());
        first = opened->id;
    }
    // The 21st is refused before its file is read: an unreadable format gets the limit's text.
    auto const full = "invalid input: Quelvarn keeps 20 documents open at once. Close one first.";
    // The .rtf file would be refused for its format, but the count check runs before the file is
    // read, so the message is the limit's.
    EXPECT_EQ(failure_text(open_document(library, (dir / "n.rtf").string())), full);
    // Closing frees one slot. A second close of the same id is not found, and the next open fits
    // again.
    ASSERT_TRUE(close_document(library, first).has_value());
    EXPECT_EQ(close_document(library, first).error().display(), "not found: document " + first);
    EXPECT_EQ(failure_text(open_document(library, (dir / "a.txt").string())), "opened");

    // A fresh library for the character limit: 1,500,000 twice is 3,000,000. Then 1,000,001 more
    // goes past four million, while 1,000,000 fits exactly.
    DocumentLibrary big;
    write_text_file(dir / "half.txt", std::string(1'500'000, 'x'));
    write_text_file(dir / "rest.txt", std::string(1'000'000, 'y'));
    write_text_file(dir / "over.txt", std::string(1'000'001, 'z'));
    ASSERT_EQ(failure_text(open_document(big, (dir / "half.txt").string())), "opened");
    ASSERT_EQ(failure_text(open_document(big, (dir / "half.txt").string())), "opened");
    // The refused open adds nothing, so the exact-fit open after it still succeeds.
    EXPECT_EQ(failure_text(open_document(big, (dir / "over.txt").string())),
              "invalid input: over.txt does not fit alongside the documents already open. Close one first.");
    EXPECT_EQ(failure_text(open_document(big, (dir / "rest.txt").string())), "opened");
}

TEST(DocumentLibrary, ACutDocumentIsTruncated) {
    TempDir dir;
    // 2,000,010 characters exceed the per-document cap; the record keeps 2,000,000 and is marked
    // Truncated, which the JSON shows as kind truncated.
    write_text_file(dir / "long.txt", std::string(2'000'010, 'x'));
    DocumentLibrary library;
    auto opened = open_document(library, (dir / "long.txt").string());
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->characters, 2'000'000u);
    EXPECT_EQ(opened->state, DocumentState::Truncated);
    EXPECT_EQ(document_record_json(*opened)["state"].dump(), R"({"kind":"truncated"})");
}

TEST(DocumentLibrary, ListsTheNewestFirstAndOneSecondById) {
    DocumentLibrary library;
    // Three records share time 100, one is later and one earlier. The listing puts 101 first, then
    // the 100s in ascending id, then 99.
    put(library, "doc-b", 100);
    put(library, "doc-c", 100);
    put(library, "doc-a", 100);
    put(library, "doc-z", 101);
    put(library, "doc-y", 99);
    auto listed = list_documents(library);
    ASSERT_TRUE(listed.has_value());
    std::vector<std::string> ids;
    for (auto const& record : *listed)
        ids.push_back(record.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"doc-z", "doc-a", "doc-b", "doc-c", "doc-y"}));
}

TEST(DocumentLibrary, APoisonedLockFailsEveryCommand) {
    TempDir dir;
    write_text_file(dir / "a.txt", "a");
    DocumentLibrary library;
    try {
        // The guard is still alive when the exception leaves the block, and that poisons the
        // library.
        auto documents = library.lock();
        throw std::runtime_error("crashed while holding the library");
    } catch (std::runtime_error const&) {
    }
    // From here on open, list and close all return the same runtime error.
    auto const poisoned = "runtime error: the document library is poisoned";
    EXPECT_EQ(failure_text(open_document(library, (dir / "a.txt").string())), poisoned);
    EXPECT_EQ(list_documents(library).error().display(), poisoned);
    EXPECT_EQ(close_document(library, "doc-1").error().display(), poisoned);
}

TEST(DocumentRunTable, FlagsAndRequestsOfRuns) {
    DocumentRunTable runs;
    // A run that is gone counts as cancelled, so its thread stops.
    EXPECT_TRUE(runs.is_cancelled("run-1"));
    // Cancelling an unknown run is an error, unlike asking whether it is cancelled.
    EXPECT_EQ(runs.cancel("run-1").error().display(), "not found: document run run-1");

    runs.register_run("run-1");
    EXPECT_FALSE(runs.is_cancelled("run-1"));
    // cancel returns a result holding an optional request id; with no request set, the optional is
    // empty.
    auto cancelled = runs.cancel("run-1");
    ASSERT_TRUE(cancelled.has_value());
    EXPECT_FALSE(cancelled->has_value());
    EXPECT_TRUE(runs.is_cancelled("run-1"));

    runs.register_run("run-2");
    // Only the latest request is kept, so cancel answers run-2-1, not run-2-0. A request for an
    // unregistered run leaves no entry, as contains shows below.
    runs.set_current_request("run-2", "run-2-0");
    runs.set_current_request("run-2", "run-2-1");
    runs.set_current_request("run-gone", "run-gone-0");
    EXPECT_EQ(runs.cancel("run-2").value(), std::optional<std::string>("run-2-1"));
    // Twice while it is listed: both answer.
    EXPECT_TRUE(runs.cancel("run-2").has_value());
    // remove forgets the run entirely.
    runs.remove("run-2");
    EXPECT_FALSE(runs.contains("run-2"));
    EXPECT_FALSE(runs.contains("run-gone"));
}

// The exit's stop: every run is cancelled, the requests they wait on are answered, and no thread starts
// afterwards.
TEST(DocumentRunTable, StoppingCancelsEveryRunAndRefusesLaterThreads) {
    DocumentRunTable runs;
    runs.register_run("run-1");
    runs.register_run("run-2");
    runs.set_current_request("run-2", "run-2-0");
    std::atomic<bool> ran = false;
    // A thread started before stopping still runs; join waits for it, which is why ran is checked
    // only afterwards.
    ASSERT_TRUE(runs.start_thread([&] { ran = true; }).has_value());
    // Only runs with a current request contribute an id: run-1 had none, so the list holds just
    // run-2-0.
    EXPECT_EQ(runs.stop_accepting(), std::vector<std::string>{"run-2-0"});
    EXPECT_TRUE(runs.is_cancelled("run-1"));
    EXPECT_TRUE(runs.is_cancelled("run-2"));
    EXPECT_EQ(runs.start_thread([] {}).error().display(), "runtime error: the application is closing");
    runs.join();
    EXPECT_TRUE(ran);
}
