#include <documents/pdf.h>

#include <core/json.h>

namespace quelvarn::documents {

namespace {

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

} // namespace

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

std::string worker_reply_line(PdfResult const& result) {
    std::string line = "\n";
    line += kPdfReplyPrefix;
    line += worker_reply_json(result);
    line += '\n';
    return line;
}

} // namespace quelvarn::documents
