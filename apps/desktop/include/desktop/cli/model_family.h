#pragma once
// The `model` command family: the catalogue with its fit, the assessment table, the installed models,
// a load plan, a catalogue download with a progress line on standard error, the inspection and import
// of a GGUF file, a fresh integrity check and deletion. Runs on the command line's thread; a download
// blocks it until the file is in place.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <core/error.h>
#include <models/download.h>

#include <desktop/cli/run_cli.h>

namespace quelvarn::desktop::cli {

core::Result<std::string> cli_model(CliContext& context, std::vector<std::string> const& args);

// Writes "\r  {pct}%  {received} / {total} MB  {speed} MB/s" when the percentage changes, and
// "\n  verifying SHA-256...\n" before the digest; nothing for a download without a total. It writes
// straight to `out`, not through terminal_text: only our own figures, and its carriage return must act.
class DownloadProgressPrinter {
public:
    explicit DownloadProgressPrinter(std::FILE* out)
        : m_out(out) {}
    void operator()(models::DownloadState const& state);
    // Ends a progress line still open with a line feed, so that what follows (an error) starts a line.
    void end_line();

private:
    std::FILE* m_out;
    std::optional<std::uint64_t> m_last_percent;
    bool m_line_open = false;
};

} // namespace quelvarn::desktop::cli
