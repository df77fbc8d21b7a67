#pragma once
// Word (.docx) text: the archive checks and the walk over word/document.xml. Pure apart from
// read_docx_text's own file read; any thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <core/error.h>

namespace quelvarn::documents {

inline constexpr std::int64_t kMaxDocxEntries = 2000;
inline constexpr std::uint64_t kMaxDocxContentBytes = 268'435'456;
inline constexpr std::size_t kMaxDocxDepth = 10000;

// The raw (not yet normalised) text of the Word document at `path`; `name` names it in refusals.
[[nodiscard]] core::Result<std::string> read_docx_text(std::filesystem::path const& path, std::string_view name);
// The same over the archive's bytes, already read.
[[nodiscard]] core::Result<std::string> docx_bytes_to_text(std::string_view archive, std::string_view name);
// The walk over the text of word/document.xml: text runs, tabs, breaks and paragraph ends.
[[nodiscard]] core::Result<std::string> docx_xml_to_text(std::string_view xml);

} // namespace quelvarn::documents
