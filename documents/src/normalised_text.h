#pragma once
// The normalisation of document text (trailing white space of each line dropped, runs of blank lines
// made one empty line, the whole trimmed) done as the text streams in, keeping at most a given number
// of characters and counting them and the words as it goes. White space is held back until the next
// other character shows whether it stays, so what is kept is always a prefix of the normalised whole,
// and a reader can stop as soon as the kept text is complete.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace quelvarn::documents::detail {

class NormalisedText {
public:
    // Of the kept text, only the first `held_characters` are held: counting alone tells when the kept
    // text is complete, and showing a document needs only its start.
    explicit NormalisedText(std::size_t max_characters = std::numeric_limits<std::size_t>::max(),
                            std::size_t held_characters = std::numeric_limits<std::size_t>::max());

    // The next piece of text; pieces end between scalars. Ill-formed bytes are kept as they are, each
    // maximal ill-formed subpart one character that is not white space. False once the kept text is
    // complete: the normalised text goes on past the limit.
    bool feed(std::string_view piece);

    // Room for the held text of `source_bytes` bytes set aside at once (a character is at most four
    // bytes); memory set aside but never written costs nothing.
    void reserve_for(std::uint64_t source_bytes) {
        std::uint64_t const most = std::min<std::uint64_t>({m_max_characters, m_held_characters, UINT64_MAX / 4}) * 4;
        m_text.reserve(static_cast<std::size_t>(std::min(source_bytes, most)));
    }
    bool truncated() const { return m_truncated; }
    std::uint64_t characters() const { return m_characters; }
    std::uint64_t words() const { return m_words; }
    // 1 per kept character below U+0080, 2 per other.
    std::uint64_t weight() const { return 2 * m_characters - m_ascii_bytes; }
    // The held text (at most max_characters, then at most held_characters of them), moved out.
    std::string take_text() { return std::move(m_text); }

private:
    void white_space(std::string_view bytes);
    void line_feed();
    // Characters that are not white space: `bytes` holds `count` of them.
    void content(std::string_view bytes, std::size_t count);
    // Appends up to the limit; false when something did not fit.
    bool emit(std::string_view bytes, std::size_t count, bool is_white_space);
    // Kept bytes go into the text; bytes of the piece being fed that follow the previous ones there are
    // gathered and copied as one run, since most text passes through unchanged.
    void keep(std::string_view bytes);
    void flush_run();

    std::size_t m_max_characters;
    std::size_t m_held_characters;
    std::string m_text;
    std::uint64_t m_characters = 0;
    // Every ASCII byte is a character of its own, and no other character holds one.
    std::uint64_t m_ascii_bytes = 0;
    std::uint64_t m_words = 0;
    bool m_in_word = false;
    bool m_truncated = false;
    bool m_seen_content = false; // a character that is not white space was kept
    bool m_line_has_content = false;
    bool m_blank_line_since = false; // a blank line came since the last line with content
    // White space of the current line since its last other character: bytes of the piece being fed,
    // or a copy once the piece has ended.
    std::string m_pending;
    std::string_view m_pending_in_piece;
    std::size_t m_pending_count = 0; // characters pending
    std::string_view m_piece;        // while feeding
    std::string_view m_run;          // bytes of m_piece kept but not yet copied into m_text
};

} // namespace quelvarn::documents::detail
