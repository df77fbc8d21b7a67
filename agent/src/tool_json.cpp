/*
 * Turns a tool's output and its sources into ordered JSON, and a source into a readable citation.
 * tool_output_json builds each source with source_json without the citation, while the question
 * answer can request it through WithCitation. format_citation gives a page precedence over line
 * numbers.
 */
#include <agent/tools.h>

#include <fmt/format.h>

#include "source_json.h"

namespace quelvarn::agent {

namespace detail {

core::OrderedJson source_json(SourceRef const& source, WithCitation citation) {
    core::OrderedJson json;
    json["grantId"] = source.grant_id;
    json["path"] = source.path;
    if (citation == WithCitation::Yes)
        json["citation"] = format_citation(source);
    json["fromLine"] = core::json_or_null(source.from_line);
    json["toLine"] = core::json_or_null(source.to_line);
    json["page"] = core::json_or_null(source.page);
    return json;
}

} // namespace detail

std::string_view symbol_kind_name(SymbolKind kind) {
    // Indexed by the enumerator's value, so the order and count of names must follow SymbolKind's
    // declaration.
    static constexpr std::array<std::string_view, 11> names = {
        "function", "class", "interface", "trait", "struct", "enum", "impl", "export", "hook", "handler", "route"};
    return names[static_cast<std::size_t>(kind)];
}

core::OrderedJson tool_output_json(ToolOutput const& output) {
    auto sources = core::OrderedJson::array();
    for (auto const& source : output.sources)
        sources.push_back(detail::source_json(source, detail::WithCitation::No));
    core::OrderedJson json;
    json["tool"] = output.tool;
    json["text"] = output.text;
    json["sources"] = std::move(sources);
    json["redacted"] = output.redacted;
    return json;
}

std::string format_citation(SourceRef const& source) {
    if (source.page)
        return fmt::format("{} \u2014 page {}", source.path, *source.page);
    if (!source.from_line)
        return source.path;
    if (source.to_line && *source.to_line != *source.from_line)
        return fmt::format("{}:{}-{}", source.path, *source.from_line, *source.to_line);
    return fmt::format("{}:{}", source.path, *source.from_line);
}

} // namespace quelvarn::agent
