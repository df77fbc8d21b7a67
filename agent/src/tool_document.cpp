// extract_document_text: a document's text, page by page for a PDF.
#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <agent/jail.h>
#include <agent/redaction.h>
#include <core/text.h>

#include "tool_runners.h"

namespace quelvarn::agent::detail {

namespace {

// Caps the characters, counted by core::scalar_count, of all text-bearing pages kept from one PDF
// before any of them is assembled.
constexpr std::uint64_t kMaxPageCharacters = 2000000;

struct Page {
    std::uint64_t number;
    std::string text;
};

// The pages with text, numbered from 1, until their characters would pass the limit.
std::vector<Page> pages_with_text(std::vector<std::string> pages) {
    std::vector<Page> taken;
    std::uint64_t characters = 0;
    // A page keeps its position in the file as its number, so blank pages leave gaps: with page 1
    // blank and page 2 holding text, the first kept page is numbered 2.
    for (std::size_t index = 0; index < pages.size(); ++index) {
        if (core::trim_white_space(pages[index]).empty())
            continue;
        auto count = core::scalar_count(pages[index]);
        // Stops at the first page that would pass the cap, so later pages that would still fit are
        // dropped too.
        if (characters + count > kMaxPageCharacters)
            break;
        characters += count;
        taken.push_back({index + 1, std::move(pages[index])});
    }
    return taken;
}

// Each page is redacted on its own and wrapped as "[page N]\n…\n\n". The loop checks the budget
// only before a block, so the last block may overrun excerpt_chars until truncate_output cuts it.
// Each appended page adds one source carrying its page number, including a page that truncation
// cuts. The result counts as redacted if any page changed.
JailResult<ToolOutput> assemble_pages(std::vector<Page> const& pages, ExtractDocumentTextCall const& call,
                                      std::string const& grant_id, SearchLimits const& limits) {
    ToolOutput output{std::string(tool_name(AgentTool::ExtractDocumentText)), {}, {}, false};
    std::string text;
    std::uint64_t characters = 0;
    for (auto const& page : pages) {
        if (characters >= limits.excerpt_chars)
            break;
        auto shown = redact_text(page.text);
        output.redacted = output.redacted || shown != page.text;
        auto block = fmt::format("[page {}]\n{}\n\n", page.number, shown);
        characters += core::scalar_count(block);
        text += block;
        output.sources.push_back({std::nullopt, std::nullopt, page.number, grant_id, call.path});
    }
    // Every appended block carries a "[page N]" header, so the text is blank only when no page was
    // appended.
    if (core::trim_white_space(text).empty())
        return std::unexpected(Refusal::unreachable(fmt::format(
            "{} has no text layer. It is probably a scan, and Quelvarn does not do optical character recognition.",
            call.path)));
    output.text = truncate_output(text, limits.excerpt_chars);
    return output;
}

// Every reader starts at the beginning of the file, whatever an earlier reader left behind.
void rewind(int fd) {
    ::lseek(fd, 0, SEEK_SET);
}

} // namespace

// The path is located and opened before the reader's presence is checked, so a path refusal takes
// precedence over a missing reader.
JailResult<ToolOutput> extract_document_text(GrantRegistry const& registry, ExtractDocumentTextCall const& call,
                                             SearchLimits const& limits, DocumentReader* documents) {
    auto located = TRY(locate_tool_path(grant_snapshot_with_ids(registry), call.path));
    auto file = TRY(open_checked_file(located.resolved));
    if (!documents)
        return std::unexpected(Refusal::unreachable(fmt::format("{}: reading documents is not available", call.path)));
    auto const& path = located.resolved.path;
    if (documents->is_pdf(path)) {
        struct stat status {};
        if (::fstat(file.get(), &status) == 0) {
            auto pages = documents->pdf_pages(file.get(), path, static_cast<std::uint64_t>(status.st_size),
                                              limits.excerpt_chars);
            if (pages)
                return assemble_pages(pages_with_text(std::move(*pages)), call, located.grant.grant_id, limits);
        }
        // Reached when fstat fails or pdf_pages yields nothing; the whole-document reader then
        // reads the same descriptor from its start.
        rewind(file.get());
    }
    auto text = documents->document_text(file.get(), path);
    if (!text)
        return std::unexpected(Refusal::unreachable(text.error().text));
    // The non-PDF path redacts the whole text at once and reports one source with no line or page.
    auto shown = redact_text(*text);
    bool redacted = shown != *text;
    return ToolOutput{std::string(tool_name(AgentTool::ExtractDocumentText)),
                      truncate_output(shown, limits.excerpt_chars),
                      {SourceRef{std::nullopt, std::nullopt, std::nullopt, located.grant.grant_id, call.path}},
                      redacted};
}

} // namespace quelvarn::agent::detail
