#pragma once
// What the document tool needs of document reading, which the documents module supplies. Both
// calls read through a descriptor that the jail has already checked, never by opening the path again.
// Called on the tool's thread; may block (a PDF is read in a worker child).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <core/error.h>

namespace quelvarn::agent {

class DocumentReader {
public:
    virtual ~DocumentReader() = default;

    // Whether the file is read as a PDF (decided by its name).
    virtual bool is_pdf(std::filesystem::path const& path) const = 0;
    // The PDF's pages in order, each normalised, up to the page that brings their text to `characters`
    // (the pages after it are not read); fails when the size is refused or extraction fails.
    virtual core::Result<std::vector<std::string>> pdf_pages(int fd, std::filesystem::path const& path,
                                                             std::uint64_t size_bytes, std::uint64_t characters) = 0;
    // The document's whole normalised text; a failure's text is shown to the user.
    virtual core::Result<std::string> document_text(int fd, std::filesystem::path const& path) = 0;
};

} // namespace quelvarn::agent
