/*
 * Splits text into numbered chunks within a weight limit, each with a token estimate. Text that
 * fits is one chunk. Otherwise pieces_of cuts it into paragraphs, or into lines when there are
 * fewer than two paragraphs, and breaks oversized units into lines and then character runs. pack
 * then greedily rejoins the pieces with their separators, counting each separator by its byte
 * length.
 */
#include <documents/task_plan.h>

#include <algorithm>

#include <core/text.h>
#include <documents/document_text.h>
#include <documents/text_pieces.h>

#include "utf8_scalars.h"

namespace quelvarn::documents {

namespace {

constexpr std::string_view kParagraphBreak = "\n\n";
constexpr std::string_view kLineBreak = "\n";

// A piece of text and the separator that joins it to the text before it.
struct Piece {
    std::string text;
    std::string_view separator;
};

// Runs of whole characters of at most `limit` weight each.
void cut_into_runs(std::string_view line, std::uint64_t limit, std::string_view separator, std::vector<Piece>& pieces) {
    std::string run;
    std::uint64_t run_weight = 0;
    for_each_scalar(line, [&](std::size_t start, std::size_t end, char32_t scalar) {
        auto const weight = scalar_weight(scalar);
        // A scalar always goes into an empty run, so a run passes the limit only when one scalar
        // alone weighs more. Example: limit 10 and weights 4, 4, 4 give runs of weight 8 and 4.
        if (run_weight + weight > limit && !run.empty()) {
            pieces.push_back({std::move(run), separator});
            run.clear();
            run_weight = 0;
        }
        run.append(line.substr(start, end - start));
        run_weight += weight;
        return true;
    });
    if (!run.empty())
        pieces.push_back({std::move(run), separator});
}

void split_long_unit(std::string_view unit, std::uint64_t limit, std::vector<Piece>& pieces) {
    // Only the unit's first line keeps the paragraph separator, and every run cut from one line
    // carries that line's separator.
    auto separator = kParagraphBreak;
    for (auto const& line : non_blank_lines(unit)) {
        if (text_weight(line) <= limit)
            pieces.push_back({line, separator});
        else
            cut_into_runs(line, limit, separator, pieces);
        separator = kLineBreak;
    }
}

// Copies the lazy pieces out as strings, so they can be counted and then moved into Piece.
std::vector<std::string> collect(NonBlankPieces const& sequence) {
    std::vector<std::string> out;
    for (auto const& piece : sequence)
        out.push_back(piece);
    return out;
}

// Paragraphs when there are at least two, else lines.
std::vector<Piece> pieces_of(std::string_view text, std::uint64_t limit) {
    auto units = collect(non_blank_pieces(text, kParagraphBreak));
    if (units.size() < 2)
        units = collect(non_blank_lines(text));
    std::vector<Piece> pieces;
    for (auto& unit : units) {
        if (text_weight(unit) <= limit)
            pieces.push_back({std::move(unit), kParagraphBreak});
        else
            split_long_unit(unit, limit, pieces);
    }
    return pieces;
}

// Greedy: a piece joins the chunk being built while the chunk stays within the limit.
std::vector<std::string> pack(std::vector<Piece> pieces, std::uint64_t limit) {
    std::vector<std::string> texts;
    std::string chunk;
    std::uint64_t chunk_weight = 0;
    for (auto& piece : pieces) {
        auto const weight = text_weight(piece.text);
        // The first piece of a chunk drops its separator. Example: with limit 100, a chunk of
        // weight 60 and a paragraph piece of 40 need 2 + 60 + 40 = 102, so the chunk is closed and
        // the piece starts the next one.
        if (chunk.empty()) {
            chunk = std::move(piece.text);
            chunk_weight = weight;
        } else if (piece.separator.size() + chunk_weight + weight > limit) {
            texts.push_back(std::move(chunk));
            chunk = std::move(piece.text);
            chunk_weight = weight;
        } else {
            chunk += piece.separator;
            chunk += piece.text;
            chunk_weight += piece.separator.size() + weight;
        }
    }
    if (!core::trim_white_space(chunk).empty())
        texts.push_back(std::move(chunk));
    return texts;
}

} // namespace

std::vector<DocumentChunk> split_into_chunks(std::string_view text, std::uint64_t size) {
    // A size below MIN_CHUNK_WEIGHT, zero included, is raised to it.
    auto const limit = std::max(size, MIN_CHUNK_WEIGHT);
    if (core::trim_white_space(text).empty())
        return {};
    std::vector<std::string> texts;
    if (text_weight(text) <= limit)
        texts.emplace_back(text);
    else
        texts = pack(pieces_of(text, limit), limit);
    std::vector<DocumentChunk> chunks;
    for (auto const& kept : skip_blank_strings(texts))
        chunks.push_back({kept, chunks.size() + 1, estimate_tokens(kept)});
    return chunks;
}

} // namespace quelvarn::documents
