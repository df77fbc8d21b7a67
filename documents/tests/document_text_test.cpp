/*
 * Tests the document-reading layer: format detection from the extension, the size limit, text
 * normalisation, weight and token estimates, word counting, piece splitting and naming, then
 * read_document and preview_document on plain text, UTF-16, Word and PDF files. Test inputs are
 * written into a TempDir; Word and PDF bytes come from fixture builders. Any test that reads a PDF
 * first calls fixtures::use_test_pdf_worker so extraction runs through the test worker. Refusals
 * are compared by ErrorKind and exact text, with ocr_text putting the file name into the shared
 * no-text message.
 */
#include <documents/document_text.h>
#include <documents/text_pieces.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <test_support/fixture_text.h>
#include <test_support/temp_dir.h>

#include <core/fd.h>
#include <core/text.h>

#include "fixtures/pdf_fixture.h"
#include "fixtures/test_worker.h"
#include "fixtures/zip_fixture.h"

using namespace quelvarn::documents;
using quelvarn::core::ErrorKind;
using quelvarn::test::repeat;
using quelvarn::test::TempDir;
using quelvarn::test::write_text_file;

namespace {

// The "{}" marks where ocr_text inserts the file name.
constexpr std::string_view kOcrText =
    "no text could be read from {}. A scanned document needs optical character recognition, which Quelvarn does "
    "not do.";

// Replaces the first "{}" with the name, so ocr_text("scan.pdf") gives "no text could be read from
// scan.pdf. A scanned document ...".
std::string ocr_text(std::string_view name) {
    auto text = std::string(kOcrText);
    return text.replace(text.find("{}"), 2, name);
}

// Drains a NonBlankPieces range into owned strings so it can be compared with an expected vector.
std::vector<std::string> collect(NonBlankPieces const& pieces) {
    std::vector<std::string> out;
    for (auto const& piece : pieces)
        out.push_back(piece);
    return out;
}

} // namespace

// Only the last extension counts, compared case-blind, so archive.tar.txt is plain text. A name
// that is only a dot and an extension (/tmp/.txt), an empty extension, a path ending in a
// separator and an extension that is not valid UTF-8 all count as having no extension. Every
// refusal has the Unsupported kind.
TEST(DocumentFormat, ChosenFromTheLowerCasedExtension) {
    struct Case {
        std::string_view path;
        std::optional<DocumentFormat> want;
        std::string_view refusal;
    };
    constexpr std::string_view no_extension = "this file has no extension, so Quelvarn cannot tell what it is";
    Case const cases[] = {
        {"Notes.TXT", DocumentFormat::PlainText, {}},
        {"/var/log/app.LOG", DocumentFormat::PlainText, {}},
        {"table.CSV", DocumentFormat::PlainText, {}},
        {"a.text", DocumentFormat::PlainText, {}},
        {"Readme.MarkDown", DocumentFormat::Markdown, {}},
        {"x.md", DocumentFormat::Markdown, {}},
        {"x.mdown", DocumentFormat::Markdown, {}},
        {"report.DocX", DocumentFormat::Docx, {}},
        {"scan.pdf", DocumentFormat::Pdf, {}},
        {"archive.tar.txt", DocumentFormat::PlainText, {}},
        {"n.rtf", std::nullopt, ".rtf is not a format Quelvarn reads. It reads .txt, .md, .docx and .pdf."},
        {"n.RTF", std::nullopt, ".rtf is not a format Quelvarn reads. It reads .txt, .md, .docx and .pdf."},
        {"/tmp/.txt", std::nullopt, no_extension},
        {"README", std::nullopt, no_extension},
        {"notes.", std::nullopt, no_extension},
        {"folder/", std::nullopt, no_extension},
        {"bad.\xff", std::nullopt, no_extension},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        auto got = detect_document_format(c.path);
        if (c.want) {
            ASSERT_TRUE(is_ok(got));
            EXPECT_EQ(*got, *c.want);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().kind, ErrorKind::Unsupported);
            EXPECT_EQ(got.error().text, c.refusal);
        }
    }
    // The JSON name and the display label are separate spellings of the same format.
    EXPECT_EQ(document_format_json_name(DocumentFormat::PlainText), "plain_text");
    EXPECT_EQ(document_format_label(DocumentFormat::Markdown), "md");
}

// 67'108'864 bytes (64 MiB) is still accepted, and one byte more is refused. The MB figure rounds
// down: 67'108'865 shows as 64 and 70'000'000 / 1'048'576 ≈ 66.8 shows as 66. Zero bytes gets its
// own "is empty" refusal.
TEST(DocumentSize, LimitIsInclusiveAndEmptyIsRefused) {
    struct Case {
        std::uint64_t bytes;
        std::string_view refusal; // empty: accepted
    };
    Case const cases[] = {
        {1, {}},
        {67'108'864, {}},
        {67'108'865, "big.txt is 64 MB, and Quelvarn opens files up to 64 MB"},
        {70'000'000, "big.txt is 66 MB, and Quelvarn opens files up to 64 MB"},
        {0, "big.txt is empty"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.bytes);
        auto got = check_document_size(c.bytes, "big.txt");
        if (c.refusal.empty()) {
            EXPECT_TRUE(got.has_value());
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().kind, ErrorKind::InvalidInput);
            EXPECT_EQ(got.error().text, c.refusal);
        }
    }
}

// Normalisation turns CRLF into LF but keeps a lone CR, drops white space at the end of each line,
// collapses runs of blank lines into one and removes blank lines at both ends. Only the first line
// loses its indentation; later lines keep theirs. Unicode spaces such as U+3000, U+00A0 and U+2028
// count as white space at a line's end.
TEST(NormaliseDocumentText, Table) {
    struct Case {
        std::string_view raw;
        std::string_view want;
    };
    Case const cases[] = {
        {"a\r\nb\r\n", "a\nb"},
        {"a  \t\nb   ", "a\nb"},
        {"one\n\n\n\ntwo", "one\n\ntwo"},
        {"\n\n  \nbody\n\n \n", "body"},
        {"  first\n  second\n\tthird", "first\n  second\n\tthird"},
        {"a\rb", "a\rb"},
        {"a\u3000\n\u00a0\u2028\nb", "a\n\nb"},
        // Two-byte letters stay; of the two-byte scalars only U+0085 and U+00A0 are white space.
        {"Gr\u00fc\u00dfe\u00a0\u00a0\nna\u00efve\u0085\nx\u00a0y \u07ff",
         "Gr\u00fc\u00dfe\nna\u00efve\nx\u00a0y \u07ff"},
        // Ill-formed leads and a lead without its continuation are characters of their own, not white space.
        {"a\xC2 \n\xC0\x80\n\xC2\x85", "a\xC2\n\xC0\x80"},
        {"tab\tinside  line", "tab\tinside  line"},
        {" \t\n\n \r\n", ""},
        {"", ""},
    };
    // Cases are traced through PrintToString so the control characters and raw bytes of a failing
    // case are shown escaped.
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.raw)));
        EXPECT_EQ(normalise_document_text(c.raw), c.want);
    }
}

// ASCII scalars weigh 1, and every other scalar or ill-formed byte weighs 2. The token estimate is
// the weight divided by four, rounded up: "123456789" weighs 9 and gives 3 tokens, and four é
// weigh 8 and give 2.
TEST(TextWeight, CountsScalarsNotBytes) {
    struct Case {
        std::string_view text;
        std::uint64_t weight;
        std::uint32_t tokens;
    };
    Case const cases[] = {
        {"", 0, 0},       {"abc", 3, 1},        {"abcd", 4, 1},
        {"abcde", 5, 2},  {"123456789", 9, 3},  {"\u00e9\u00e9\u00e9\u00e9", 8, 2},
        {"\u65e5", 2, 1}, {"\U0001F600", 2, 1}, {"\xff", 2, 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        EXPECT_EQ(text_weight(c.text), c.weight);
        EXPECT_EQ(estimate_tokens(c.text), c.tokens);
    }
}

// Any run of non-white-space is a word, punctuation included, and Unicode spaces such as U+3000,
// U+2029 and U+00A0 separate words.
TEST(CountWords, RunsOfNonWhiteSpace) {
    EXPECT_EQ(count_words("a  b\tc\u3000d"), 4u);
    EXPECT_EQ(count_words("...,,,!!!"), 1u);
    EXPECT_EQ(count_words(" \n "), 0u);
    EXPECT_EQ(count_words("\u00a0x\u2029y\u00a0"), 2u);
}

// Pieces are split on the separator, trimmed and dropped when blank; non_blank_lines also handles
// CRLF. skip_blank_strings only filters: " b " passes through untrimmed, while a string of only
// U+3000 is dropped as blank.
TEST(TextPieces, SplitTrimAndSkipBlanks) {
    EXPECT_EQ(collect(non_blank_pieces("\n\n a \n\n\n\n b", "\n\n")), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(collect(non_blank_lines(" x\r\n\n y ")), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(collect(non_blank_pieces("one--two----", "--")), (std::vector<std::string>{"one", "two"}));
    EXPECT_TRUE(collect(non_blank_lines(" \n\t\n")).empty());
    EXPECT_TRUE(collect(non_blank_lines("")).empty());

    std::vector<std::string> const list = {"a", " ", "", " b ", "\u3000"};
    std::vector<std::string> kept;
    for (auto const& text : skip_blank_strings(list))
        kept.push_back(text);
    EXPECT_EQ(kept, (std::vector<std::string>{"a", " b "}));
}

// Unlike the display name in the command code, a name that is not valid UTF-8 is not repaired; it
// falls back to "this file", as "/" does.
TEST(DocumentName, LastComponentOrThisFile) {
    EXPECT_EQ(document_name("/home/u/notes.txt"), "notes.txt");
    EXPECT_EQ(document_name("notes.txt"), "notes.txt");
    EXPECT_EQ(document_name("/"), "this file");
    EXPECT_EQ(document_name("/tmp/bad\xff.txt"), "this file");
}

// The DocumentText fields are compared in order: text, characters, words, truncated and format.
TEST(ReadDocument, PlainTextIsNormalisedAndCounted) {
    TempDir dir;
    write_text_file(dir / "notes.txt", "Hello world\n");
    auto got = read_document(dir / "notes.txt");
    ASSERT_TRUE(is_ok(got));
    EXPECT_EQ(*got, (DocumentText{"Hello world", 11, 2, false, DocumentFormat::PlainText}));

    // Markdown stays as written; invalid bytes are replaced.
    write_text_file(dir / "a.md", "# Title\r\n\r\n\r\n* item  \n");
    got = read_document(dir / "a.md");
    ASSERT_TRUE(is_ok(got));
    EXPECT_EQ(got->text, "# Title\n\n* item");
    EXPECT_EQ(got->format, DocumentFormat::Markdown);

    // Each of the three invalid bytes becomes its own U+FFFD, so the text has 3 characters.
    write_text_file(dir / "junk.log", "\xc0\xff\xfe");
    got = read_document(dir / "junk.log");
    ASSERT_TRUE(is_ok(got));
    EXPECT_EQ(got->text, "\uFFFD\uFFFD\uFFFD");
    EXPECT_EQ(got->characters, 3u);
}

// A byte-order mark declares the encoding: UTF-16 in either order is decoded, a UTF-8 mark is dropped.
// Without a mark the bytes are UTF-8, whatever they look like.
TEST(ReadDocument, AByteOrderMarkDecidesTheEncoding) {
    struct Case {
        std::string_view name;
        std::string bytes;
        std::string want;
    };
    using namespace std::string_literals;
    // An empty want means a refusal is expected: a file holding only a byte-order mark decodes to
    // no text.
    Case const cases[] = {
        {"utf16le", "\xFF\xFE"s + "H\0i\0 \0\r\0\n\0\xE9\0=\0>\0\x3D\xD8\x00\xDE"s, "Hi\n\u00e9=>\U0001F600"},
        {"utf16be", "\xFE\xFF"s + "\0H\0i\0 \0\r\0\n\0\xE9\0=\0>\xD8\x3D\xDE\x00"s, "Hi\n\u00e9=>\U0001F600"},
        {"lone surrogates",
         "\xFF\xFE"s + "a\0\x00\xDC"
                       "b\0\x3D\xD8"s,
         "a\uFFFDb\uFFFD"},
        {"odd final byte", "\xFE\xFF"s + "\0a\0b\0"s, "ab\uFFFD"},
        {"utf8 mark", "\xEF\xBB\xBF# Title\n"s, "# Title"},
        {"no mark", "H\0i\0"s, "H\0i\0"s},
        {"a mark only", "\xFF\xFE"s, ""},
    };
    TempDir dir;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const path = dir / (std::string(c.name) + ".txt");
        write_text_file(path, c.bytes);
        auto got = read_document(path);
        // A mark with nothing after it leaves no text, so the file gets the same no-text refusal
        // as a blank one.
        if (c.want.empty()) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().text, ocr_text(path.filename().string()));
            continue;
        }
        ASSERT_TRUE(is_ok(got));
        EXPECT_EQ(got->text, c.want);
        // Only the unmarked case keeps NUL bytes, which shows that bytes without a mark are never
        // guessed to be UTF-16.
        EXPECT_EQ(got->text.find('\0') != std::string::npos, c.name == "no mark");
    }
}

// The .txt and missing.txt cases are never created: the first is refused for having no extension
// before anything is opened, while the second passes the format check and fails on open with an Io
// error.
TEST(ReadDocument, RefusalsNameTheFile) {
    fixtures::use_test_pdf_worker();
    TempDir dir;
    write_text_file(dir / "n.rtf", "{\\rtf1 hello}");
    write_text_file(dir / "empty.txt", "");
    write_text_file(dir / "blank.txt", " \t\n\n  \r\n");
    write_text_file(dir / "x.pdf", "plain text, not a PDF\n");
    write_text_file(dir / "no-pages.pdf", fixtures::make_pdf_without_page_tree());
    write_text_file(dir / "scan.pdf", fixtures::make_pdf({""}));
    // A directory and a symlink to /dev/null both pass the extension check, and both are refused
    // as "not a file".
    std::filesystem::create_directory(dir / "folder.txt");
    std::filesystem::create_symlink("/dev/null", dir / "null.txt");
    {
        auto big = quelvarn::core::open_fd(dir / "big.txt", O_WRONLY | O_CREAT, 0644);
        ASSERT_TRUE(is_ok(big));
        ASSERT_EQ(::ftruncate(big->get(), 67'108'865), 0);
    }
    struct Case {
        std::string_view name;
        ErrorKind kind;
        std::string want;
    };
    Case const cases[] = {
        {"n.rtf", ErrorKind::Unsupported, ".rtf is not a format Quelvarn reads. It reads .txt, .md, .docx and .pdf."},
        {".txt", ErrorKind::Unsupported, "this file has no extension, so Quelvarn cannot tell what it is"},
        {"missing.txt", ErrorKind::Io, "cannot read missing.txt: No such file or directory (os error 2)"},
        {"folder.txt", ErrorKind::InvalidInput, "folder.txt is not a file"},
        {"null.txt", ErrorKind::InvalidInput, "null.txt is not a file"},
        {"empty.txt", ErrorKind::InvalidInput, "empty.txt is empty"},
        {"big.txt", ErrorKind::InvalidInput, "big.txt is 64 MB, and Quelvarn opens files up to 64 MB"},
        {"blank.txt", ErrorKind::InvalidInput, ocr_text("blank.txt")},
        // A page without text could be a scan; a PDF without pages is broken.
        {"scan.pdf", ErrorKind::InvalidInput, ocr_text("scan.pdf")},
        {"no-pages.pdf", ErrorKind::InvalidInput,
         "no-pages.pdf could not be read: its page tree is missing or damaged, so it has no pages"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = read_document(dir / c.name);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind, c.kind);
        EXPECT_EQ(got.error().text, c.want);
    }
    // Only the prefix of the x.pdf refusal is checked, because the rest of the message comes from
    // the PDF reader.
    auto pdf = read_document(dir / "x.pdf");
    ASSERT_FALSE(pdf.has_value());
    EXPECT_EQ(pdf.error().kind, ErrorKind::InvalidInput);
    EXPECT_TRUE(pdf.error().text.starts_with("x.pdf could not be read: ")) << pdf.error().text;
}

TEST(ReadDocument, AFifoIsNotAFile) {
    TempDir dir;
    // The FIFO has a .txt name, so only the file-type check can stop it.
    ASSERT_EQ(::mkfifo((dir / "pipe.txt").c_str(), 0600), 0);
    auto got = read_document(dir / "pipe.txt");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), quelvarn::core::CoreError::invalid_input("pipe.txt is not a file"));
    // Not even opened: a writer waiting for a reader is still waiting.
    auto writer = quelvarn::core::open_fd(dir / "pipe.txt", O_WRONLY | O_NONBLOCK);
    ASSERT_FALSE(writer.has_value());
}

// Exactly 2,000,000 characters is kept whole. 2,000,001 euro signs are cut to 2,000,000, which is
// 6,000,000 bytes at three bytes each, and form one word.
TEST(ReadDocument, TextIsCutAtTwoMillionCharacters) {
    TempDir dir;
    write_text_file(dir / "exact.txt", repeat("a", 2'000'000));
    auto exact = read_document(dir / "exact.txt");
    ASSERT_TRUE(is_ok(exact));
    EXPECT_FALSE(exact->truncated);
    EXPECT_EQ(exact->characters, 2'000'000u);

    write_text_file(dir / "long.txt", repeat("\u20ac", 2'000'001));
    auto cut = read_document(dir / "long.txt");
    ASSERT_TRUE(is_ok(cut));
    EXPECT_TRUE(cut->truncated);
    EXPECT_EQ(cut->characters, 2'000'000u);
    EXPECT_EQ(cut->text.size(), 6'000'000u);
    EXPECT_EQ(cut->words, 1u);

    // The cut is of the normalised text: white space that the normalisation drops does not count,
    // and what is kept is not trimmed again.
    write_text_file(dir / "blank-tail.txt", repeat("ab ", 666'666) + "cd\n\n  \n\t\r\n" + repeat(" ", 100));
    auto tail = read_document(dir / "blank-tail.txt");
    ASSERT_TRUE(is_ok(tail));
    EXPECT_FALSE(tail->truncated);
    EXPECT_EQ(tail->characters, 2'000'000u);
    EXPECT_EQ(tail->words, 666'667u);

    // After normalisation the text is 1,999,999 letters, a blank line and "  y", which is more
    // than the limit. The cut therefore falls just after the first newline, and that newline
    // stays.
    write_text_file(dir / "paragraphs.txt", repeat("x", 1'999'999) + "  \n\n\n\n  y\n");
    auto paragraphs = read_document(dir / "paragraphs.txt");
    ASSERT_TRUE(is_ok(paragraphs));
    EXPECT_TRUE(paragraphs->truncated);
    EXPECT_EQ(paragraphs->characters, 2'000'000u);
    EXPECT_EQ(paragraphs->text, repeat("x", 1'999'999) + "\n");
    EXPECT_EQ(paragraphs->words, 1u);
}

// The text is read in pieces: a character whose bytes straddle two pieces is read whole, in either
// encoding, and an ill-formed sequence there is replaced once.
TEST(ReadDocument, CharactersAcrossReadPieces) {
    using namespace std::string_literals;
    // kPiece is the read-piece size these cases are laid out against: the filler ends one byte
    // before a piece boundary, so the first euro sign's three bytes straddle it.
    constexpr std::size_t kPiece = 1 << 20;
    struct Case {
        std::string_view name;
        std::string bytes;
        std::string_view tail;
    };
    auto const filler = repeat("a", kPiece - 1);
    // A two-byte mark plus kPiece/2 - 2 units makes kPiece - 2 bytes, so the four-byte surrogate
    // pair that follows straddles the boundary by two bytes on each side.
    auto const utf16_filler = "\xFF\xFE"s + repeat("a\0"s, kPiece / 2 - 2);
    Case const cases[] = {
        {"utf8", filler + "\u20ac\u20ac z", "\u20ac\u20ac z"},
        {"ill-formed", filler + "\xE2\x82 z", "\uFFFD z"},
        {"pair", utf16_filler + "\x3D\xD8\x00\xDE \0z\0"s, "a\U0001F600 z"},
    };
    TempDir dir;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        write_text_file(dir / "piece.txt", c.bytes);
        auto got = read_document(dir / "piece.txt");
        ASSERT_TRUE(is_ok(got));
        // On failure only the last 16 bytes are printed, since the text is about a megabyte long.
        EXPECT_TRUE(got->text.ends_with(c.tail)) << got->text.substr(got->text.size() - 16);
        EXPECT_EQ(got->characters, quelvarn::core::scalar_count(got->text));
        // The long run of letters and the final z are the two words in every case.
        EXPECT_EQ(got->words, 2u);
    }
}

// The Word converter ends each paragraph with a blank line; normalisation trims the trailing one,
// giving "A\n\nB", whose 4 characters include the two newlines.
TEST(ReadDocument, WordAndPdfFiles) {
    fixtures::use_test_pdf_worker();
    TempDir dir;
    quelvarn::test::write_text_file(dir / "ab.docx", fixtures::docx_paragraphs({"A", "B"}));
    auto docx = read_document(dir / "ab.docx");
    ASSERT_TRUE(is_ok(docx));
    EXPECT_EQ(docx->text, "A\n\nB");
    EXPECT_EQ(docx->characters, 4u);
    EXPECT_EQ(docx->format, DocumentFormat::Docx);

    write_text_file(dir / "three.pdf", fixtures::make_pdf({"First page", "Second page", "Third page"}));
    auto pdf = read_document(dir / "three.pdf");
    ASSERT_TRUE(is_ok(pdf));
    EXPECT_EQ(pdf->format, DocumentFormat::Pdf);
    // Page order is kept: the first page's text comes before the third's.
    auto const first = pdf->text.find("First page");
    auto const third = pdf->text.find("Third page");
    ASSERT_NE(first, std::string::npos) << pdf->text;
    ASSERT_NE(third, std::string::npos) << pdf->text;
    EXPECT_LT(first, third);
}

TEST(ReadDocument, ThroughADescriptorTheCallerHolds) {
    fixtures::use_test_pdf_worker();
    TempDir dir;
    write_text_file(dir / "notes.txt", "Hello world\n");
    write_text_file(dir / "one.pdf", fixtures::make_pdf({"Only page"}));
    for (auto name : {"notes.txt", "one.pdf"}) {
        SCOPED_TRACE(name);
        auto fd = quelvarn::core::open_fd(dir / name, O_RDONLY);
        ASSERT_TRUE(is_ok(fd));
        // The descriptor is left at offset 3, yet the text still contains "Hello world" from
        // offset 0, and the offset is still 3 afterwards, so the reader neither starts at nor
        // moves the caller's position.
        ASSERT_EQ(::lseek(fd->get(), 3, SEEK_SET), 3);
        // The file is renamed after it was opened: the reader still reads what the caller opened.
        std::filesystem::rename(dir / name, dir / ("moved-" + std::string(name)));
        // The path passed in no longer exists after the rename; the test expects it to serve only
        // for the name and format while the bytes come from the descriptor.
        auto got = read_document(fd->get(), dir / name);
        ASSERT_TRUE(is_ok(got));
        EXPECT_NE(got->text.find(std::string_view(name) == "notes.txt" ? "Hello world" : "Only page"),
                  std::string::npos)
            << got->text;
        EXPECT_EQ(::lseek(fd->get(), 0, SEEK_CUR), 3);
    }
}

// A preview holds only the start of the kept text, yet counts and weighs all of it as a whole read does:
// across read pieces, past the cut, with wide and ill-formed characters, and from a PDF, whose worker
// measures it.
TEST(PreviewDocument, CountsTheWholeKeptTextAndHoldsItsStart) {
    fixtures::use_test_pdf_worker();
    TempDir dir;
    struct Case {
        std::string_view name;
        std::string bytes;
    };
    // The cases cover short text, text long enough to be cut, ill-formed bytes, a cut inside
    // multi-byte characters, and PDFs of a few and of many pages.
    Case const cases[] = {
        {"short.txt", "  Hello  world \r\n\n\n\tnext line\n"},
        {"wide.md", repeat("caf\u00e9 \u65e5\u672c\xE2\x82 \U0001F600\u00a0x\n\n", 300'000)},
        {"cut-inside.txt", repeat("\u20ac", 1000)},
        {"three.pdf", fixtures::make_pdf({"First page", "Second  page", "Third page"})},
        {"long.pdf", fixtures::make_pdf(std::vector<std::string>(40, repeat("Gr\u00fc\u00dfe  aus K\u00f6ln. ", 8)))},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        write_text_file(dir / c.name, c.bytes);
        auto const whole = read_document(dir / c.name);
        auto const preview = preview_document(dir / c.name);
        ASSERT_TRUE(is_ok(whole));
        ASSERT_TRUE(is_ok(preview));
        // The preview text is the whole text's first kDocumentPreviewCharacters scalars, while the
        // counts, the truncation flag and the token estimate must match the full read.
        EXPECT_EQ(preview->document.text, quelvarn::core::first_scalars(whole->text, kDocumentPreviewCharacters));
        EXPECT_EQ(preview->document.characters, whole->characters);
        EXPECT_EQ(preview->document.words, whole->words);
        EXPECT_EQ(preview->document.truncated, whole->truncated);
        EXPECT_EQ(preview->document.format, whole->format);
        EXPECT_EQ(preview->estimated_tokens, estimate_tokens(whole->text));
    }
    // A blank text file and a PDF whose pages hold only white space get the same no-text refusal
    // from a preview as from a full read.
    for (auto const& [name, bytes] :
         {std::pair<std::string, std::string>{"blank.txt", " \n\t\n"}, {"blank.pdf", fixtures::make_pdf({" ", ""})}}) {
        SCOPED_TRACE(name);
        write_text_file(dir / name, bytes);
        auto const blank = preview_document(dir / name);
        ASSERT_FALSE(is_ok(blank));
        EXPECT_EQ(blank.error().text, ocr_text(name));
    }
}
