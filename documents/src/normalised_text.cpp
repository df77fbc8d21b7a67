#include "normalised_text.h"

#include <algorithm>
#include <functional>

#include <core/text.h>

#include "utf8_scalars.h"

namespace quelvarn::documents::detail {

namespace {

// U+0009 to U+000D and U+0020: the White_Space characters below U+0080.
bool is_ascii_white_space(std::uint8_t byte) {
    return byte == ' ' || (byte >= '\t' && byte <= '\r');
}

// The length of the scalar (or maximal ill-formed subpart) at the start of `bytes`, and whether it is
// White_Space.
std::pair<std::size_t, bool> next_wide_scalar(std::string_view bytes) {
    auto const* data = reinterpret_cast<std::uint8_t const*>(bytes.data());
    // Two bytes, U+0080 to U+07FF, the most common wide letters of Latin text: of these only U+0085
    // and U+00A0 are White_Space.
    if (bytes.size() >= 2 && data[0] >= 0xC2 && data[0] <= 0xDF && (data[1] & 0xC0) == 0x80)
        return {2, data[0] == 0xC2 && (data[1] == 0x85 || data[1] == 0xA0)};
    std::size_t length = 0;
    bool blank = false;
    // A scalar is at most four bytes long, so four bytes decide it as the whole text would.
    for_each_scalar(bytes.substr(0, 4), [&](std::size_t, std::size_t end, char32_t scalar) {
        length = end;
        blank = scalar != kReplacementCharacter && core::is_white_space(scalar);
        return false;
    });
    return {length, blank};
}

} // namespace

NormalisedText::NormalisedText(std::size_t max_characters, std::size_t held_characters)
    : m_max_characters(max_characters)
    , m_held_characters(held_characters) {}

bool NormalisedText::feed(std::string_view piece) {
    m_piece = piece;
    auto const* bytes = reinterpret_cast<std::uint8_t const*>(piece.data());
    std::size_t at = 0;
    while (at < piece.size() && !m_truncated) {
        auto const run_start = at;
        std::size_t run_count = 0;
        std::size_t blank_length = 0;
        while (at < piece.size()) {
            if (bytes[at] < 0x80) {
                if (is_ascii_white_space(bytes[at])) {
                    blank_length = 1;
                    break;
                }
                ++at;
            } else {
                auto const [length, blank] = next_wide_scalar(piece.substr(at));
                if (blank) {
                    blank_length = length;
                    break;
                }
                at += length;
            }
            ++run_count;
        }
        if (run_count > 0)
            content(piece.substr(run_start, at - run_start), run_count);
        if (blank_length == 0 || m_truncated)
            break;
        if (bytes[at] == '\n')
            line_feed();
        else
            white_space(piece.substr(at, blank_length));
        at += blank_length;
    }
    flush_run();
    // White space held at the piece's end outlives the piece.
    m_pending.append(m_pending_in_piece);
    m_pending_in_piece = {};
    m_piece = {};
    return !m_truncated;
}

void NormalisedText::white_space(std::string_view bytes) {
    // Held white space only ever reaches the text in front of other characters; more of it than the
    // text may hold would fill it anyway.
    if (m_pending_count >= m_max_characters)
        return;
    if (m_pending_in_piece.empty() || m_pending_in_piece.data() + m_pending_in_piece.size() == bytes.data()) {
        m_pending_in_piece = {m_pending_in_piece.empty() ? bytes.data() : m_pending_in_piece.data(),
                              m_pending_in_piece.size() + bytes.size()};
    } else {
        m_pending.append(m_pending_in_piece);
        m_pending_in_piece = bytes;
    }
    ++m_pending_count;
}

void NormalisedText::line_feed() {
    if (!m_line_has_content)
        m_blank_line_since = true;
    m_line_has_content = false;
    m_pending.clear();
    m_pending_in_piece = {};
    m_pending_count = 0;
}

void NormalisedText::content(std::string_view bytes, std::size_t count) {
    if (m_seen_content) {
        if (!m_line_has_content) {
            // The line break as it stands in the piece where it does, so that the run of kept bytes
            // goes on through it.
            std::string_view line_break = "\n";
            auto const* next = m_pending_in_piece.empty() ? bytes.data() : m_pending_in_piece.data();
            if (m_pending.empty() && std::less<>{}(m_piece.data(), next) && next[-1] == '\n')
                line_break = {next - 1, 1};
            if ((m_blank_line_since && !emit("\n", 1, true)) || !emit(line_break, 1, true))
                return;
        }
        // The indentation of a later line, or white space inside a line: the piece's own bytes unless
        // it began in an earlier piece.
        std::string_view pending = m_pending_in_piece;
        if (!m_pending.empty()) {
            m_pending.append(m_pending_in_piece);
            m_pending_in_piece = {};
            pending = m_pending;
        }
        if (!emit(pending, m_pending_count, true))
            return;
    }
    m_pending.clear();
    m_pending_in_piece = {};
    m_pending_count = 0;
    m_line_has_content = true;
    m_blank_line_since = false;
    m_seen_content = true;
    emit(bytes, count, false);
}

bool NormalisedText::emit(std::string_view bytes, std::size_t count, bool is_white_space) {
    if (count == 0)
        return true;
    auto const room = m_max_characters - m_characters;
    if (count > room) {
        bytes = core::first_scalars(bytes, room);
        count = room;
        m_truncated = true;
    }
    if (count == 0)
        return false;
    if (m_characters < m_held_characters) {
        auto const hold_room = m_held_characters - m_characters;
        keep(count <= hold_room ? bytes : core::first_scalars(bytes, hold_room));
    }
    m_ascii_bytes += static_cast<std::uint64_t>(
        std::count_if(bytes.begin(), bytes.end(), [](char byte) { return static_cast<std::uint8_t>(byte) < 0x80; }));
    m_characters += count;
    if (!is_white_space && !m_in_word)
        ++m_words;
    m_in_word = !is_white_space;
    return !m_truncated;
}

void NormalisedText::keep(std::string_view bytes) {
    auto const in_piece = std::less_equal<>{}(m_piece.data(), bytes.data()) &&
                          std::less_equal<>{}(bytes.data() + bytes.size(), m_piece.data() + m_piece.size());
    if (in_piece && !m_run.empty() && m_run.data() + m_run.size() == bytes.data()) {
        m_run = {m_run.data(), m_run.size() + bytes.size()};
        return;
    }
    flush_run();
    if (in_piece)
        m_run = bytes;
    else
        m_text.append(bytes);
}

void NormalisedText::flush_run() {
    m_text.append(m_run);
    m_run = {};
}

} // namespace quelvarn::documents::detail
