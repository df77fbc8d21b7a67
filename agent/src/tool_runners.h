#pragma once
// The tools that read files, each behind execute_tool.

#include <cstdint>
#include <optional>
#include <string_view>

#include <agent/tools.h>

namespace quelvarn::agent::detail {

// A cancel test that turns true ends the read before its next line, refused as unreachable.
JailResult<ToolOutput> read_text_file(GrantRegistry const& registry, ReadTextFileCall const& call,
                                      SearchLimits const& limits, CancelTest const& cancel);
JailResult<ToolOutput> inspect_code(GrantRegistry const& registry, InspectCodeCall const& call,
                                    SearchLimits const& limits, CancelTest const& cancel);
JailResult<ToolOutput> extract_document_text(GrantRegistry const& registry, ExtractDocumentTextCall const& call,
                                             SearchLimits const& limits, DocumentReader* documents);

// An unsigned decimal number as Rust-like parsers read it: digits, an optional leading '+'.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

} // namespace quelvarn::agent::detail
