#pragma once
// The normalisation of document text (trailing white space of each line dropped, runs of blank lines
// made one empty line, the whole trimmed) done as the text streams in, keeping at most a given number
// of characters and counting them and the words as it goes. White space is held back until the next
// other character shows whether it stays, so what is kept is always a prefix of the normalised whole,
// and a reader can stop as soon as the kept text is complete.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace quelvarn::documents::detail {

class NormalisedText {
public:
    // Counting only tells when the kept text is complete without holding it.
    enum class Keep { Text, CountOnly };
    explicit NormalisedText(std::size_t max_characters = std::numeric_limits<std::size_t>::max(),
                            Keep keep = Keep::Text);

    // The next piece of text; pieces end between scalars. Ill-formed bytes are kept as they are, each
    // maximal ill-formed subpart one character that is not white space. False once the kept text is
    // complete: the normalised text goes on past the limit.
    bool feed(std::string_view piece);

    void reserve(std::size_t bytes) { m_text.reserve(bytes); }
    bool truncated() const { return m_truncated; }
    std::uint64_t characters() const { return m_characters; }
    std::uint64_t words() const { return m_words; }
    // The normalised text (its first max_characters characters when truncated), moved out; empty when
    // counting only.
    std::string take_text() { return std::move(m_text); }

private:
    void white_space(std::string_view bytes);
    void line_feed();
    // Characters that are not white space: `bytes` holds `count` of them.
    void content(std::string_view bytes, std::size_t count);
    // Appends up to the limit; false when something did not fit.
    bool emit(std::string_view bytes, std::size_t count, bool is_white_space);

    std::size_t m_max_characters;
    Keep m_keep;
    std::string m_text;
    std::uint64_t m_characters = 0;
    std::uint64_t m_words = 0;
    bool m_in_word = false;
    bool m_truncated = false;
    bool m_seen_content = false; // a character that is not white space was kept
    bool m_line_has_content = false;
    bool m_blank_line_since = false; // a blank line came since the last line with content
    std::string m_pending;           // white space of the current line since its last other character
    std::size_t m_pending_count = 0; // characters in m_pending
};

} // namespace quelvarn::documents::detail
