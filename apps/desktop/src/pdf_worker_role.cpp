/*
 * Runs as a hidden child process that extracts one PDF and writes one reply line to standard
 * output. The first argument after the role word selects the mode and the second names the file.
 * It exits with 2 on bad usage, 1 when the reply is not fully written and flushed, and 0
 * otherwise.
 */
#include "pdf_worker_role.h"

#include <cstdio>

#include <core/text.h>
#include <documents/pdf.h>

namespace quelvarn::desktop {

int run_pdf_worker_role(std::span<char const* const> args) {
    // args[0] is the role word, so at least three entries are needed for the mode and path.
    auto mode = args.size() >= 3 && core::is_valid_utf8(args[1]) ? documents::parse_pdf_mode(args[1]) : std::nullopt;
    if (!mode) {
        std::fputs("usage: __quelvarn-pdf-worker text|pages <path>\n", stderr);
        return 2;
    }
    auto line = documents::worker_reply_line(documents::extract_pdf(args[2], *mode));
    ::flockfile(stdout);
    bool written = std::fwrite(line.data(), 1, line.size(), stdout) == line.size() && std::fflush(stdout) == 0;
    ::funlockfile(stdout);
    return written ? 0 : 1;
}

} // namespace quelvarn::desktop
