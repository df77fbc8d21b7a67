#include <documents/pdf.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <test_support/temp_dir.h>

#include "fixtures/pdf_fixture.h"

using namespace quelvarn::documents;
using quelvarn::test::TempDir;

namespace {

using quelvarn::documents::fixtures::make_pdf;

std::vector<std::string> const* texts_of(PdfResult const& result) {
    return std::get_if<std::vector<std::string>>(&result);
}

} // namespace

TEST(ExtractPdf, PagesAndTextModes) {
    TempDir dir;
    auto path = dir / "three.pdf";
    quelvarn::test::write_text_file(path, make_pdf({"First page", "Second page", "Third page"}));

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
    for (auto const& path : {dir / "notes.pdf", dir / "missing.pdf"}) {
        SCOPED_TRACE(path.string());
        auto result = extract_pdf(path, PdfMode::Text);
        auto const* failure = std::get_if<PdfFailure>(&result);
        ASSERT_NE(failure, nullptr);
        EXPECT_EQ(failure->kind, PdfFailure::Kind::Unreadable);
        EXPECT_FALSE(failure->detail.empty());
    }
}

TEST(WorkerReply, WireForms) {
    struct Case {
        PdfResult result;
        std::string_view want;
    };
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
        EXPECT_EQ(worker_reply_line(c.result), "\nQUELVARN-PDF-REPLY " + std::string(c.want) + "\n");
    }
}

TEST(PdfMode, OnlyTheTwoExactWords) {
    EXPECT_EQ(parse_pdf_mode("text"), PdfMode::Text);
    EXPECT_EQ(parse_pdf_mode("pages"), PdfMode::Pages);
    for (auto word : {"Text", "page", "", "text "})
        EXPECT_EQ(parse_pdf_mode(word), std::nullopt) << word;
}
