#pragma once
// Lazy splitting of text for the chunker. Views over the caller's text: it must outlive the sequence.

#include <cstddef>
#include <iterator>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include <core/text.h>

namespace quelvarn::documents {

// The pieces of a text between occurrences of a separator (left to right, non-overlapping; the text
// after the last separator is a piece too), each trimmed of white space, blank ones skipped.
class NonBlankPieces {
public:
    class iterator {
    public:
        using value_type = std::string;
        using difference_type = std::ptrdiff_t;

        iterator() = default;
        std::string const& operator*() const { return m_piece; }
        iterator& operator++() {
            advance();
            return *this;
        }
        void operator++(int) { advance(); }
        bool operator==(std::default_sentinel_t) const { return m_done; }

    private:
        friend class NonBlankPieces;
        iterator(std::string_view text, std::string_view separator)
            : m_rest(text)
            , m_separator(separator) {
            advance();
        }
        void advance();

        std::string_view m_rest;
        std::string_view m_separator;
        bool m_text_left = true;
        bool m_done = false;
        std::string m_piece;
    };

    NonBlankPieces(std::string_view text, std::string_view separator)
        : m_text(text)
        , m_separator(separator) {}

    iterator begin() const { return iterator(m_text, m_separator); }
    std::default_sentinel_t end() const { return {}; }

private:
    std::string_view m_text;
    std::string_view m_separator;
};

inline NonBlankPieces non_blank_pieces(std::string_view text, std::string_view separator) {
    return NonBlankPieces(text, separator);
}

inline NonBlankPieces non_blank_lines(std::string_view text) {
    return NonBlankPieces(text, "\n");
}

// The strings of a list whose trimmed form is not empty, unchanged, in order.
inline auto skip_blank_strings(std::vector<std::string> const& list) {
    return list | std::views::filter([](std::string const& text) { return !core::trim_white_space(text).empty(); });
}

} // namespace quelvarn::documents
