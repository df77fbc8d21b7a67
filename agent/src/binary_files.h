#pragma once
// Which files the folder agent takes for binary, and so never searches or shows as text: those with a
// zero byte in their first 8 KiB, and PDFs, whose syntax is no text even when a writer keeps every
// stream in ASCII (ASCII85, uncompressed). They are found by their names; a PDF's text is the document
// tool's. Pure.

#include <cstddef>
#include <string_view>

namespace quelvarn::agent::detail {

inline constexpr std::size_t kBinaryProbeBytes = 8192;

// Whether a file opens like a PDF; `head` is its first bytes (five are enough).
inline bool opens_like_pdf(std::string_view head) {
    return head.starts_with("%PDF-");
}

// Whether a file is binary; `head` is its first kBinaryProbeBytes bytes, or all of a shorter file.
inline bool looks_binary(std::string_view head) {
    return opens_like_pdf(head) || head.substr(0, kBinaryProbeBytes).find('\0') != std::string_view::npos;
}

} // namespace quelvarn::agent::detail
