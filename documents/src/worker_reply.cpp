/*
 * Writes the PDF worker's reply line and reads it back. The worker frames marker plus JSON on its
 * own line, either through WorkerReplyWriter, which streams pages into one buffer, or through the
 * general JSON writer. The reader finds the first marker line in raw output, tries the exact byte
 * shape the streaming writer produces, and only then parses general JSON after lossy UTF-8
 * decoding. A reply that is missing, unparsable, carries an unknown failure or has neither pages
 * nor failure becomes ReaderGaveUp.
 */
#include <documents/pdf.h>
#include <documents/pdf_worker.h>

#include <core/json.h>
#include <core/text.h>

#include "json_string.h"
#include "worker_reply_writer.h"

namespace quelvarn::documents {

namespace {

// Only an unreadable failure carries a detail, which matches what decode_failure accepts.
core::OrderedJson failure_json(PdfFailure const& failure) {
    core::OrderedJson object = core::OrderedJson::object();
    switch (failure.kind) {
    case PdfFailure::Kind::Unreadable:
        object["kind"] = "unreadable";
        object["detail"] = failure.detail;
        break;
    case PdfFailure::Kind::ReaderGaveUp:
        object["kind"] = "reader_gave_up";
        break;
    case PdfFailure::Kind::TimedOut:
        object["kind"] = "timed_out";
        break;
    }
    return object;
}

// An unknown name yields nullopt, which makes decode_failure reject the whole failure object.
std::optional<PdfFailure::Kind> failure_kind(std::string_view name) {
    if (name == "unreadable")
        return PdfFailure::Kind::Unreadable;
    if (name == "reader_gave_up")
        return PdfFailure::Kind::ReaderGaveUp;
    if (name == "timed_out")
        return PdfFailure::Kind::TimedOut;
    return std::nullopt;
}

// One non-string element rejects the whole array; an empty array gives zero pages.
std::optional<std::vector<std::string>> decode_pages(core::Json const& value) {
    if (!value.is_array())
        return std::nullopt;
    std::vector<std::string> pages;
    for (auto const& page : value) {
        if (!page.is_string())
            return std::nullopt;
        pages.push_back(page.get<std::string>());
    }
    return pages;
}

// {"kind": …, "detail": …} in either order: a detail text for unreadable only, absent or null otherwise.
std::optional<PdfFailure> decode_failure(core::Json const& value) {
    auto const* kind_value = core::find_member(value, "kind");
    if (!kind_value || !kind_value->is_string())
        return std::nullopt;
    auto kind = failure_kind(kind_value->get<std::string>());
    if (!kind)
        return std::nullopt;
    auto const* detail = core::find_member(value, "detail");
    // Unreadable requires a string detail; for the other kinds a present, non-null detail rejects
    // the reply.
    if (*kind == PdfFailure::Kind::Unreadable) {
        if (!detail || !detail->is_string())
            return std::nullopt;
        return PdfFailure{*kind, detail->get<std::string>()};
    }
    if (detail && !detail->is_null())
        return std::nullopt;
    return PdfFailure{*kind, {}};
}

// The JSON of the first reply line in a worker's output. The line is found in the bytes as they came:
// decoding them could only turn ill-formed bytes into U+FFFD, which never makes or breaks a line feed
// or the ASCII marker.
std::optional<std::string_view> reply_json(std::string_view output) {
    // A final line without a line feed is still checked; a carriage return is stripped only before
    // a line feed. Example: "x\r\n" + marker + "{…}" finds the JSON on the second line.
    std::string_view rest = output;
    while (!rest.empty()) {
        auto const end = rest.find('\n');
        auto line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (end != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.starts_with(kPdfReplyPrefix))
            return line.substr(kPdfReplyPrefix.size());
    }
    return std::nullopt;
}

// A reply's JSON as the worker writes it: line feed, marker, JSON, line feed.
std::string framed_reply(std::string_view json) {
    // The leading line feed puts the marker at the start of a line even when earlier output did
    // not end with one.
    std::string line = "\n";
    line += kPdfReplyPrefix;
    line += json;
    line += '\n';
    return line;
}

std::optional<std::uint64_t> count_member(core::Json const& object, std::string_view name) {
    auto const* value = core::find_member(object, name);
    // Negative, fractional or non-numeric values yield nullopt, which rejects the preview.
    if (!value || !value->is_number_unsigned())
        return std::nullopt;
    return value->get<std::uint64_t>();
}

std::optional<PdfPreview> decode_preview(core::Json const& value) {
    auto const* start = core::find_member(value, "start");
    auto const* truncated = core::find_member(value, "truncated");
    auto const characters = count_member(value, "characters");
    auto const words = count_member(value, "words");
    auto const weight = count_member(value, "weight");
    // Every member is required and must have its exact JSON type.
    if (!value.is_object() || !start || !start->is_string() || !truncated || !truncated->is_boolean() || !characters ||
        !words || !weight)
        return std::nullopt;
    return PdfPreview{start->get<std::string>(), *characters, *words, *weight, truncated->get<bool>()};
}

} // namespace

std::optional<WorkerReply> decode_worker_reply(std::string_view json) {
    // Only blanks and tabs may follow the object (the strict reader would also let a line break pass).
    while (!json.empty() && (json.back() == ' ' || json.back() == '\t'))
        json.remove_suffix(1);
    // Rejects trailing bytes other than blanks and tabs before any parsing is done.
    if (!json.ends_with('}'))
        return std::nullopt;
    auto parsed = core::parse_json_strict(json);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    WorkerReply reply;
    // A null member counts as absent; both members may be present, and pdf_result_from_output then
    // prefers the failure.
    if (auto const* pages = core::find_member(*parsed, "pages"); pages && !pages->is_null()) {
        reply.pages = decode_pages(*pages);
        if (!reply.pages)
            return std::nullopt;
    }
    if (auto const* failure = core::find_member(*parsed, "failure"); failure && !failure->is_null()) {
        reply.failure = decode_failure(*failure);
        if (!reply.failure)
            return std::nullopt;
    }
    return reply;
}

// Matches only the exact bytes WorkerReplyWriter writes; any other shape gives nullopt, and the
// caller falls back to general parsing. Example: {"pages":["a","b"],"failure":null} gives
// ["a","b"], and {"pages":[],"failure":null} gives no pages.
std::optional<std::vector<std::string>> decode_written_pages(std::string_view json) {
    constexpr std::string_view kHead = R"({"pages":[)";
    constexpr std::string_view kTail = R"(],"failure":null})";
    if (!json.starts_with(kHead))
        return std::nullopt;
    json.remove_prefix(kHead.size());
    std::vector<std::string> pages;
    while (!json.starts_with(kTail)) {
        // The first string has no comma before it; each later one needs one.
        if (!pages.empty()) {
            if (!json.starts_with(','))
                return std::nullopt;
            json.remove_prefix(1);
        }
        // The string is decoded into a new last element, and the returned count of consumed bytes
        // moves the view past it.
        auto const taken = detail::read_json_string(json, pages.emplace_back());
        if (!taken)
            return std::nullopt;
        json.remove_prefix(*taken);
    }
    json.remove_prefix(kTail.size());
    if (json.find_first_not_of(" \t") != std::string_view::npos)
        return std::nullopt;
    return pages;
}

PdfResult pdf_result_from_output(std::string_view output) {
    auto const reply_line = reply_json(output);
    if (!reply_line)
        return PdfFailure{PdfFailure::Kind::ReaderGaveUp, {}};
    if (auto pages = decode_written_pages(*reply_line))
        return std::move(*pages);
    // Lossy decoding makes the text well-formed UTF-8 before the strict parser sees it.
    auto reply = decode_worker_reply(core::lossy_utf8(*reply_line));
    // A failure wins over any pages.
    if (reply && reply->failure)
        return *std::move(reply->failure);
    if (reply && reply->pages)
        return *std::move(reply->pages);
    return PdfFailure{PdfFailure::Kind::ReaderGaveUp, {}};
}

PdfPreviewResult pdf_preview_from_output(std::string_view output) {
    auto const reply_line = reply_json(output);
    if (!reply_line)
        return PdfFailure{PdfFailure::Kind::ReaderGaveUp, {}};
    // Previews skip the fast path and always take the general parse.
    auto const parsed = core::parse_json_strict(core::lossy_utf8(*reply_line));
    if (!parsed || !parsed->is_object())
        return PdfFailure{PdfFailure::Kind::ReaderGaveUp, {}};
    // A failure wins over any preview.
    if (auto const* failure = core::find_member(*parsed, "failure"); failure && !failure->is_null()) {
        if (auto decoded = decode_failure(*failure))
            return *std::move(decoded);
        return PdfFailure{PdfFailure::Kind::ReaderGaveUp, {}};
    }
    // A preview that is missing or malformed, with no failure, counts as the reader giving up.
    if (auto const* preview = core::find_member(*parsed, "preview"))
        if (auto decoded = decode_preview(*preview))
            return *std::move(decoded);
    return PdfFailure{PdfFailure::Kind::ReaderGaveUp, {}};
}

std::string worker_preview_line(PdfPreview const& preview) {
    core::OrderedJson reply = core::OrderedJson::object();
    // The ordered object keeps members in this order in the written line.
    reply["preview"] = {{"start", preview.start},
                        {"characters", preview.characters},
                        {"words", preview.words},
                        {"weight", preview.weight},
                        {"truncated", preview.truncated}};
    reply["failure"] = nullptr;
    return framed_reply(core::dump_compact(reply));
}

// Both members are always written: one holds the result and the other is null.
std::string worker_reply_json(PdfResult const& result) {
    core::OrderedJson reply = core::OrderedJson::object();
    if (auto const* pages = std::get_if<std::vector<std::string>>(&result)) {
        reply["pages"] = *pages;
        reply["failure"] = nullptr;
    } else {
        reply["pages"] = nullptr;
        reply["failure"] = failure_json(std::get<PdfFailure>(result));
    }
    return core::dump_compact(reply);
}

namespace detail {

// Opens the line with the same bytes that decode_written_pages expects at its head.
WorkerReplyWriter::WorkerReplyWriter(std::size_t reserve) {
    m_line.reserve(reserve);
    m_line += '\n';
    m_line += kPdfReplyPrefix;
    m_line += R"({"pages":[)";
}

void WorkerReplyWriter::start_string() {
    // Each later string first closes the one before it and adds a comma, so finish must close the
    // last one.
    m_line += m_in_string ? "\",\"" : "\"";
    m_in_string = true;
}

// On a false return, the partial output is cut back to `before` and the piece is escaped again
// after lossy conversion.
void WorkerReplyWriter::append(std::string_view piece) {
    auto const before = m_line.size();
    if (append_json_escaped(m_line, piece))
        return;
    // The general writer puts U+FFFD in place of each ill-formed sequence, as the lossy decoding does.
    m_line.resize(before);
    append_json_escaped(m_line, core::lossy_utf8(piece));
}

std::string WorkerReplyWriter::finish() {
    // With no pages no string was opened, so no quote is closed and the line reads
    // {"pages":[],"failure":null}.
    if (m_in_string)
        m_line += '"';
    m_line += R"(],"failure":null})";
    m_line += '\n';
    return std::move(m_line);
}

} // namespace detail

std::string worker_reply_line(PdfResult const& result) {
    if (auto const* pages = std::get_if<std::vector<std::string>>(&result)) {
        // Reserve estimate: a 160-byte page adds 160 + 10 + 3 = 173 bytes on top of the 64 base
        // bytes. The sixteenth allows growth from escaping, and 3 covers the two quotes and the
        // comma.
        std::size_t bytes = 64;
        for (auto const& page : *pages)
            bytes += page.size() + page.size() / 16 + 3;
        detail::WorkerReplyWriter writer(bytes);
        for (auto const& page : *pages) {
            writer.start_string();
            writer.append(page);
        }
        return writer.finish();
    }
    // Failures are written through the general JSON writer.
    return framed_reply(worker_reply_json(result));
}

} // namespace quelvarn::documents
