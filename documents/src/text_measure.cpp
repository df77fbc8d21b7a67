/*
 * Measures and cleans document text. Weight counts an ASCII scalar as 1 and any other as 2; tokens
 * are estimated as the weight divided by 4, rounded up. Word counting and normalisation walk the
 * text the same way, and NonBlankPieces' iterator yields the trimmed, non-empty pieces between
 * separators.
 */
#include <documents/document_text.h>
#include <documents/text_pieces.h>

#include <core/numbers.h>
#include <core/text.h>

#include "normalised_text.h"
#include "utf8_scalars.h"

namespace quelvarn::documents {

std::uint64_t text_weight(std::string_view text) {
    std::uint64_t weight = 0;
    for_each_scalar(text, [&](std::size_t, std::size_t, char32_t scalar) {
        weight += scalar_weight(scalar);
        return true;
    });
    return weight;
}

std::uint32_t estimate_tokens(std::string_view text) {
    return tokens_for_weight(text_weight(text));
}

std::uint32_t tokens_for_weight(std::uint64_t weight) {
    // Example: weight 9 gives 2 + 1 = 3 tokens; results beyond 32 bits saturate.
    return core::saturating_u32(weight / 4 + (weight % 4 != 0 ? 1 : 0));
}

std::uint64_t count_words(std::string_view text) {
    std::uint64_t words = 0;
    bool in_word = false;
    for_each_scalar(text, [&](std::size_t, std::size_t, char32_t scalar) {
        bool const blank = core::is_white_space(scalar);
        // A word starts at each non-blank scalar that begins the text or follows a blank.
        if (!blank && !in_word)
            ++words;
        in_word = !blank;
        return true;
    });
    return words;
}

std::string normalise_document_text(std::string_view text) {
    detail::NormalisedText normalised;
    normalised.reserve_for(text.size());
    normalised.feed(text);
    return normalised.take_text();
}

void NonBlankPieces::iterator::advance() {
    while (m_text_left) {
        std::string_view piece;
        // An empty separator never splits, so the whole rest becomes one piece.
        auto const found = m_separator.empty() ? std::string_view::npos : m_rest.find(m_separator);
        if (found == std::string_view::npos) {
            piece = m_rest;
            m_text_left = false;
        } else {
            piece = m_rest.substr(0, found);
            m_rest.remove_prefix(found + m_separator.size());
        }
        auto const trimmed = core::trim_white_space(piece);
        if (!trimmed.empty()) {
            m_piece.assign(trimmed);
            return;
        }
    }
    // Reached only when no non-blank piece is left; the cleared piece marks the end state.
    m_done = true;
    m_piece.clear();
}

} // namespace quelvarn::documents
