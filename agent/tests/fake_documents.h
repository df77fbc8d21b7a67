#pragma once
// A document reader for the tool tests: a "PDF" is text with form feeds between pages, and every
// read goes through the descriptor it is given, never the path.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <agent/document_reader.h>

#include "granted_folder.h"

namespace quelvarn::agent_test {

class FakeDocuments : public agent::DocumentReader {
public:
    bool is_pdf(std::filesystem::path const& path) const override { return path.extension() == ".pdf"; }

    core::Result<std::vector<std::string>> pdf_pages(int fd, std::filesystem::path const&, std::uint64_t,
                                                     std::uint64_t characters) override {
        page_characters = characters;
        if (before_read)
            before_read();
        auto text = read_all(fd);
        if (text.starts_with("broken"))
            return core::fail(core::CoreError::invalid_input("broken pdf"));
        std::vector<std::string> pages;
        std::size_t start = 0;
        for (auto end = text.find('\f'); end != std::string::npos; end = text.find('\f', start)) {
            pages.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        pages.push_back(text.substr(start));
        return pages;
    }

    // The budget the last pdf_pages call was given.
    std::optional<std::uint64_t> page_characters;

    core::Result<std::string> document_text(int fd, std::filesystem::path const& path) override {
        auto text = read_all(fd);
        if (text.empty())
            return core::fail(core::CoreError::invalid_input(path.filename().string() + " is empty"));
        return text;
    }

    // Runs before a PDF is read, e.g. to put another file in its place.
    std::function<void()> before_read;
};

} // namespace quelvarn::agent_test
