#pragma once
// The PDF worker's reply line written as the text comes, into one buffer: the marker, the pages as
// JSON strings, the end. A success only; a failure goes through worker_reply_line.

#include <cstddef>
#include <string>
#include <string_view>

#include <documents/pdf.h>

namespace quelvarn::documents::detail {

class WorkerReplyWriter final : public PdfTextOut {
public:
    // `reserve` bytes are set aside at once; memory that is set aside but never written costs nothing.
    explicit WorkerReplyWriter(std::size_t reserve);

    void start_string() override;
    void append(std::string_view piece) override;
    // The whole line, moved out.
    std::string finish();

private:
    std::string m_line;
    bool m_in_string = false;
};

} // namespace quelvarn::documents::detail
