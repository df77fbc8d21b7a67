/*
 * Tests PDF text extraction through extract_pdf in its two modes, the reply a worker writes, and
 * parsing of the mode word. Most tests read PDFs generated by fixtures. Others swap the linked
 * reader for fake_reader, which feeds pages from a global list to the sink and counts them, so a
 * test can see how many pages Text mode pulls before stopping at the kept-character limit. The
 * reply tests check the JSON and the prefixed line, including that the line's own writer matches
 * the general JSON writer on ill-formed UTF-8.
 */
#include <documents/pdf.h>

#include <random>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <test_support/temp_dir.h>

#include <core/text.h>
#include <documents/document_text.h>
#include <documents/pdf_reader.h>
#include <documents/pdf_worker.h>

#include "fixtures/pdf_fixture.h"

using namespace quelvarn::documents;
using quelvarn::test::TempDir;

namespace {

using quelvarn::documents::fixtures::make_pdf;

// Returns the pages when extraction succeeded, and null when the result holds a failure.
std::vector<std::string> const* texts_of(PdfResult const& result) {
    return std::get_if<std::vector<std::string>>(&result);
}

// A reader that hands out the pages of g_fake_pages and counts those it was asked for.
std::vector<std::string> g_fake_pages;
// Counted before the sink is called, so a page the sink refuses still counts as read.
std::size_t g_pages_read = 0;

// Matches the linked reader's signature: it clears the failure, offers pages in order and stops as
// soon as the sink returns false.
void fake_reader(std::filesystem::path const*, PdfMode, PdfPageSink const* sink, std::optional<PdfFailure>* failure) {
    *failure = std::nullopt;
    for (auto const& page : g_fake_pages) {
        ++g_pages_read;
        if (!(*sink)(page))
            return;
    }
}

// Reads through fake_reader while it lives.
struct FakeReader {
    // Installs fake_reader with fresh pages and a zeroed count; both are globals, so a second
    // FakeReader would overwrite the first one's pages.
    explicit FakeReader(std::vector<std::string> pages) {
        g_fake_pages = std::move(pages);
        g_pages_read = 0;
        use_linked_pdf_reader(&fake_reader);
    }
    // Puts the linked reader function back on destruction, so later tests read real files again.
    ~FakeReader() { use_linked_pdf_reader(&quelvarn_pdf_read_v2); }
};

// What a document keeps from raw text: the normalised text, cut to its first
// kMaxDocumentCharacters scalars.
std::string kept_text(std::string_view raw) {
    return std::string(quelvarn::core::first_scalars(normalise_document_text(raw), kMaxDocumentCharacters));
}

} // namespace

TEST(ExtractPdf, PagesAndTextModes) {
    TempDir dir;
    auto path = dir / "three.pdf";
    quelvarn::test::write_text_file(path, make_pdf({"First page", "Second page", "Third page"}));

    // Pages mode gives one string per page; Text mode below gives a single string with the pages
    // in order.
    auto pages = extract_pdf(path, PdfMode::Pages);
    ASSERT_NE(texts_of(pages), nullptr);
    ASSERT_EQ(texts_of(pages)->size(), 3u);
    EXPECT_NE((*texts_of(pages))[1].find("Second page"), std::string::npos) << (*texts_of(pages))[1];

    auto text = extract_pdf(path, PdfMode::Text);
    ASSERT_NE(texts_of(text), nullptr);
    ASSERT_EQ(texts_of(text)->size(), 1u);
    auto const& whole = texts_of(text)->front();
    auto first = whole.find("First page");
    auto third = whole.find("Third page");
    ASSERT_NE(first, std::string::npos) << whole;
    ASSERT_NE(third, std::string::npos) << whole;
    EXPECT_LT(first, third);
}

TEST(ExtractPdf, TwoColumnsComeInReadingOrder) {
    std::vector<std::string> left, right;
    for (auto word : {"one", "two", "three", "four", "five", "six"}) {
        left.push_back(fmt::format("Left column line {}", word));
        right.push_back(fmt::format("Right column line {}", word));
    }
    TempDir dir;
    quelvarn::test::write_text_file(dir / "columns.pdf",
                                    quelvarn::documents::fixtures::make_two_column_pdf(left, right));
    // Both modes must give the two columns in reading order; each yields one string, since Pages
    // mode finds a single page in the fixture.
    for (auto mode : {PdfMode::Text, PdfMode::Pages}) {
        auto result = extract_pdf(dir / "columns.pdf", mode);
        ASSERT_NE(texts_of(result), nullptr);
        ASSERT_EQ(texts_of(result)->size(), 1u);
        auto const& text = texts_of(result)->front();
        SCOPED_TRACE(text);
        // The whole left column, line by line, before the first line of the right one; no layout padding.
        EXPECT_NE(text.find(fmt::format("{}\n", fmt::join(left, "\n"))), std::string::npos);
        EXPECT_NE(text.find(fmt::format("{}\n", fmt::join(right, "\n"))), std::string::npos);
        EXPECT_LT(text.find(left.back()), text.find(right.front()));
        EXPECT_EQ(text.find("  "), std::string::npos);
    }
}

TEST(ExtractPdf, FilesTheReaderRefusesAreUnreadableWithADetail) {
    TempDir dir;
    quelvarn::test::write_text_file(dir / "notes.pdf", "just some plain text, not a PDF\n");
    // A text file with a .pdf name and a path that does not exist both come back as Unreadable
    // with a non-empty detail.
    for (auto const& path : {dir / "notes.pdf", dir / "missing.pdf"}) {
        SCOPED_TRACE(path.string());
        auto result = extract_pdf(path, PdfMode::Text);
        auto const* failure = std::get_if<PdfFailure>(&result);
        ASSERT_NE(failure, nullptr);
        EXPECT_EQ(failure->kind, PdfFailure::Kind::Unreadable);
        EXPECT_FALSE(failure->detail.empty());
    }
}

TEST(ExtractPdf, TextModeReadsOnlyThePagesTheKeptTextNeeds) {
    // Pages whose text normalising shrinks (trailing blanks, runs of blank lines), with wide characters.
    std::vector<std::string> pages;
    // 400 pages of 400 lines each. The trailing spaces and blank lines shrink under normalising,
    // and the non-ASCII letters make the byte and character counts differ.
    for (int page = 0; page < 400; ++page) {
        std::string text;
        for (int line = 0; line < 400; ++line)
            text += fmt::format("page {} line {} grüße   \n\n\n", page, line);
        pages.push_back(std::move(text));
    }
    std::string const whole = fmt::format("{}", fmt::join(pages, ""));
    FakeReader fake(pages);

    // Pages mode has no character limit and reads all 400 pages.
    auto all = extract_pdf("long.pdf", PdfMode::Pages);
    ASSERT_NE(texts_of(all), nullptr);
    EXPECT_EQ(texts_of(all)->size(), 400u);

    // Reset so the count covers Text mode alone.
    g_pages_read = 0;
    auto text = extract_pdf("long.pdf", PdfMode::Text);
    ASSERT_NE(texts_of(text), nullptr);
    ASSERT_EQ(texts_of(text)->size(), 1u);
    auto const& got = texts_of(text)->front();
    // Text mode stops early and returns a prefix of the concatenated pages.
    EXPECT_LT(g_pages_read, 400u);
    EXPECT_TRUE(whole.starts_with(got));
    // What is kept is the same as from the whole document, and a reader still sees it cut...
    EXPECT_EQ(kept_text(got), kept_text(whole));
    EXPECT_GT(quelvarn::core::scalar_count(normalise_document_text(got)), kMaxDocumentCharacters);
    // ...which the pages before the last one read did not show yet.
    auto const before_last = std::string_view(got).substr(0, got.size() - pages[g_pages_read - 1].size());
    EXPECT_LE(quelvarn::core::scalar_count(normalise_document_text(before_last)), kMaxDocumentCharacters);
}

TEST(ExtractPdf, TextModeAtTheKeptLimit) {
    // a with its newline plus b makes 1,000,001 + 999,999 = 2,000,000 characters, exactly the kept
    // limit.
    std::string const a(1'000'000, 'a');
    std::string const b(999'999, 'b');
    struct Case {
        std::string_view name;
        std::vector<std::string> pages;
        std::size_t want_read;
    };
    Case const cases[] = {
        // Exactly the kept characters, then only white space: nothing is cut, so every page is read.
        {"exactly full", {a + "\n", b, "  \n\n \n", "\n"}, 4},
        // The line break that joins the next page is one character too many.
        {"one more", {a + "\n", b, "c", "d"}, 3},
        {"full within a page", {a + "\n" + b + "c", "d"}, 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FakeReader fake(c.pages);
        auto result = extract_pdf("limit.pdf", PdfMode::Text);
        ASSERT_NE(texts_of(result), nullptr);
        // want_read is the page on which the kept text is first exceeded, or every page if it
        // never is.
        EXPECT_EQ(g_pages_read, c.want_read);
    }
}

TEST(ExtractPdf, ADocumentWithoutPagesIsBrokenNotBlank) {
    TempDir dir;
    // With no page tree, Text mode fails with this detail, while Pages mode returns an empty list
    // instead of failing.
    quelvarn::test::write_text_file(dir / "no-pages.pdf", quelvarn::documents::fixtures::make_pdf_without_page_tree());
    auto text = extract_pdf(dir / "no-pages.pdf", PdfMode::Text);
    auto const* failure = std::get_if<PdfFailure>(&text);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(*failure,
              (PdfFailure{PdfFailure::Kind::Unreadable, "its page tree is missing or damaged, so it has no pages"}));
    auto pages = extract_pdf(dir / "no-pages.pdf", PdfMode::Pages);
    ASSERT_NE(texts_of(pages), nullptr);
    EXPECT_TRUE(texts_of(pages)->empty());
}

TEST(WorkerReply, WireForms) {
    struct Case {
        PdfResult result;
        std::string_view want;
    };
    // A failure always writes pages as null. ReaderGaveUp and TimedOut carry no detail on the
    // wire, so the detail "ignored" is dropped.
    Case const cases[] = {
        {std::vector<std::string>{"a\"b\nc", "é"}, R"({"pages":["a\"b\nc","é"],"failure":null})"},
        {std::vector<std::string>{}, R"({"pages":[],"failure":null})"},
        {PdfFailure{PdfFailure::Kind::Unreadable, "bad xref"},
         R"({"pages":null,"failure":{"kind":"unreadable","detail":"bad xref"}})"},
        {PdfFailure{PdfFailure::Kind::ReaderGaveUp, "ignored"},
         R"({"pages":null,"failure":{"kind":"reader_gave_up"}})"},
        {PdfFailure{PdfFailure::Kind::TimedOut, {}}, R"({"pages":null,"failure":{"kind":"timed_out"}})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(worker_reply_json(c.result), c.want);
        // The line is the JSON with a leading newline and the reply prefix in front, and a newline
        // after it.
        EXPECT_EQ(worker_reply_line(c.result), "\nQUELVARN-PDF-REPLY " + std::string(c.want) + "\n");
    }
}

// The reply line is written without the general writer; it must write what that writer would.
TEST(WorkerReply, TheReplyLineIsWhatTheGeneralWriterWrites) {
    // All 32 control bytes, each of which JSON requires to be escaped.
    std::string controls;
    for (char byte = 0; byte < 0x20; ++byte)
        controls += byte;
    // Fixed strings covering quoting, non-ASCII text and several ill-formed byte sequences.
    std::vector<std::string> texts = {
        "",
        controls,
        "quote \" backslash \\ slash / delete \x7f",
        "Grüße, 東京, 😀 and U+FEFF \xEF\xBB\xBF",
        "\xff lone byte",
        "\xC0\xAF overlong",
        "\xED\xA0\x80 surrogate",
        "\xF4\x90\x80\x80 beyond U+10FFFF",
        "\xE2\x82 cut short",
    };
    // And short strings of the bytes that UTF-8 decoding turns on, where the general writer puts U+FFFD
    // in place of each ill-formed sequence.
    std::mt19937 random(65);
    constexpr std::string_view kBytes =
        "a\"\\\n\x01\x7f\x80\x8f\x90\x9f\xa0\xac\xbf\xc0\xc2\xe0\xe2\xed\xf0\xf4\xf5\xff";
    // The seed is fixed, so these 3,000 strings of 0 to 8 bytes are the same on every run.
    for (int count = 0; count < 3000; ++count) {
        std::string text;
        for (auto length = random() % 9; length > 0; --length)
            text += kBytes[random() % kBytes.size()];
        texts.push_back(std::move(text));
    }
    for (auto const& text : texts) {
        SCOPED_TRACE(testing::PrintToString(text));
        // Each text is checked alone and between other pages, so the separators between array
        // entries are covered too.
        for (PdfResult const& result :
             {PdfResult(std::vector<std::string>{text}), PdfResult(std::vector<std::string>{"page one", text, "\f"})})
            EXPECT_EQ(worker_reply_line(result),
                      "\n" + std::string(kPdfReplyPrefix) + worker_reply_json(result) + "\n");
    }
}

TEST(PdfMode, OnlyTheTwoExactWords) {
    EXPECT_EQ(parse_pdf_mode("text"), PdfMode::Text);
    EXPECT_EQ(parse_pdf_mode("pages"), PdfMode::Pages);
    // Matching is exact: other case, a near word, the empty string and a trailing space all give
    // nullopt.
    for (auto word : {"Text", "page", "", "text "})
        EXPECT_EQ(parse_pdf_mode(word), std::nullopt) << word;
}
