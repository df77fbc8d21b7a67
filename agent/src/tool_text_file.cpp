// read_text_file and inspect_code: the tools that read a file line by line.
#include <algorithm>
#include <cerrno>

#include <sys/stat.h>

#include <fmt/format.h>

#include <agent/jail.h>
#include <agent/redaction.h>
#include <core/text.h>

#include "binary_files.h"
#include "line_reader.h"
#include "tool_runners.h"

namespace quelvarn::agent::detail {

namespace {

// Upper bound on the lines inspect_code reads. With limits.max_hits it ends the scan even when few
// or no symbols turn up.
constexpr std::uint64_t kMaxSymbolLines = 20000;

Refusal read_failure(std::string_view path, int error_number) {
    return Refusal::unreachable(fmt::format("{}: {}", path, core::os_error_text(error_number)));
}

// Cancellation is reported as an unreachable refusal naming the path, so callers get no partial
// output.
Refusal read_stopped(std::string_view path) {
    return Refusal::unreachable(fmt::format("{}: the agent was stopped before the file was read", path));
}

// An empty CancelTest counts as "not stopped", so callers may pass nullptr.
bool stop_requested(CancelTest const& cancel) {
    return cancel && cancel();
}

// Removes every trailing '\n' and '\r', not just one line end. For example, "a\r\n" and "a\n\r\n"
// both become "a".
std::string_view strip_line_ends(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    return line;
}

// Expects an already trimmed line. A line starting with '#' counts as a comment unless it starts
// with "#[", which goes on to the symbol check.
bool is_comment_or_blank(std::string_view line) {
    return line.empty() || line == "#" || line == "*" || line.starts_with("//") || line.starts_with('*') ||
           (line.starts_with('#') && !line.starts_with("#["));
}

// Returns the kind of the first SYMBOL_PREFIXES entry found anywhere in the line, so table order
// decides when several match.
std::optional<SymbolKind> symbol_in(std::string_view line) {
    for (auto const& [text, kind] : SYMBOL_PREFIXES)
        if (line.find(text) != std::string_view::npos)
            return kind;
    return std::nullopt;
}

} // namespace

// Accepts one optional leading '+' and then decimal digits only. It gives nullopt for empty text,
// a lone "+", any other character, or a value above UINT64_MAX.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Rejects the digit when value * 10 + digit would pass UINT64_MAX. For
        // "18446744073709551616" the last step has value 1844674407370955161 and digit 6, and
        // 1844674407370955161 > (UINT64_MAX - 6) / 10.
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

JailResult<ToolOutput> read_text_file(GrantRegistry const& registry, ReadTextFileCall const& call,
                                      SearchLimits const& limits, CancelTest const& cancel) {
    auto located = TRY(locate_tool_path(grant_snapshot_with_ids(registry), call.path));
    auto file = TRY(open_checked_file(located.resolved));
    struct stat status {};
    // The size is taken from the open descriptor, so it belongs to the file that is actually read.
    if (::fstat(file.get(), &status) != 0)
        return std::unexpected(read_failure(call.path, errno));
    auto size = static_cast<std::uint64_t>(status.st_size);
    // For example, a 9437184-byte file against an 8388608-byte limit is refused before any line is
    // read.
    if (size > limits.max_file_bytes)
        return std::unexpected(Refusal::unreachable(
            fmt::format("{} is {} bytes, larger than the {} byte limit", call.path, size, limits.max_file_bytes)));

    auto const first = call.from_line.value_or(1) >= 1 ? call.from_line.value_or(1) : 1;
    // The window spans at most MAX_TOOL_WINDOW_LINES lines starting at first, and saturates at
    // UINT64_MAX instead of overflowing.
    auto const window_end = first > UINT64_MAX - MAX_TOOL_WINDOW_LINES ? UINT64_MAX : first + MAX_TOOL_WINDOW_LINES - 1;
    // If to_line is below first, nothing is emitted and the source still cites line first.
    auto const last = std::min(call.to_line.value_or(UINT64_MAX), window_end);
    LineReader reader(file.get());
    RedactionState key;
    std::vector<std::string> emitted;
    std::uint64_t characters = 0;
    bool redacted = false;
    // number != 0 ends the loop if ++number wraps, which is possible when last is UINT64_MAX.
    for (std::uint64_t number = 1; number <= last && number != 0; ++number) {
        if (stop_requested(cancel))
            return std::unexpected(read_stopped(call.path));
        auto line = reader.next();
        if (!line)
            return std::unexpected(read_failure(call.path, line.error()));
        // An error ends with a refusal. An empty result is end of file and keeps what was emitted.
        if (!*line)
            break;
        // A NUL byte on any read line, even one before first, refuses the whole file, as does a
        // first line that opens like a PDF.
        if ((*line)->find('\0') != std::string_view::npos || (number == 1 && opens_like_pdf(**line)))
            return std::unexpected(Refusal::not_an_ordinary_file());
        auto text = core::lossy_utf8(strip_line_ends(**line));
        // Skipped lines still feed the secret state, so a key block opened above the window is
        // masked inside it.
        if (number < first) {
            track_secret_state(text, key);
            continue;
        }
        auto shown = redact_secrets(text, key);
        redacted = redacted || shown != text;
        characters += core::scalar_count(shown);
        emitted.push_back(fmt::format("{}: {}", number, shown));
        // The budget is checked after pushing, so the last line may overshoot excerpt_chars, and
        // one in-range line is always shown.
        if (characters >= limits.excerpt_chars)
            break;
    }
    // Emitted lines are consecutive from first, so their count gives the last number. With none
    // emitted, the range collapses to first.
    auto to_line = emitted.empty() ? first : first + emitted.size() - 1;
    return ToolOutput{std::string(tool_name(AgentTool::ReadTextFile)),
                      fmt::format("{}", fmt::join(emitted, "\n")),
                      {SourceRef{first, to_line, std::nullopt, located.grant.grant_id, call.path}},
                      redacted};
}

JailResult<ToolOutput> inspect_code(GrantRegistry const& registry, InspectCodeCall const& call,
                                    SearchLimits const& limits, CancelTest const& cancel) {
    auto located = TRY(locate_tool_path(grant_snapshot_with_ids(registry), call.path));
    auto file = TRY(open_checked_file(located.resolved));
    LineReader reader(file.get());
    RedactionState key;
    std::vector<std::string> symbols;
    bool redacted = false;
    for (std::uint64_t number = 1; number <= kMaxSymbolLines && symbols.size() < limits.max_hits; ++number) {
        if (stop_requested(cancel))
            return std::unexpected(read_stopped(call.path));
        auto line = reader.next();
        // A read error, end of file or a line that is not valid UTF-8 ends the scan quietly.
        if (!line || !*line || !core::is_valid_utf8(**line))
            break; // what was found so far is the result
        auto text = **line;
        // Only one '\n' and then one '\r' are removed. The untrimmed text feeds the secret state,
        // while the trimmed text is classified and shown.
        if (text.ends_with('\n'))
            text.remove_suffix(1);
        if (text.ends_with('\r'))
            text.remove_suffix(1);
        auto trimmed = core::trim_white_space(text);
        auto kind = is_comment_or_blank(trimmed) ? std::nullopt : symbol_in(trimmed);
        if (!kind) {
            // A key block's body and END line are no symbols, but they end the block.
            track_secret_state(text, key);
            continue;
        }
        auto shown = redact_secrets(trimmed, key);
        redacted = redacted || shown != trimmed;
        symbols.push_back(fmt::format("{}: [{}] {}", number, symbol_kind_name(*kind), shown));
    }
    // The symbol result carries no line range. Numbers appear only inside each "{n}: [kind] text"
    // line.
    auto text = symbols.empty() ? fmt::format("{} defines nothing Quelvarn recognises as a symbol.", call.path)
                                : fmt::format("{}", fmt::join(symbols, "\n"));
    return ToolOutput{std::string(tool_name(AgentTool::InspectCode)),
                      std::move(text),
                      {SourceRef{std::nullopt, std::nullopt, std::nullopt, located.grant.grant_id, call.path}},
                      redacted};
}

} // namespace quelvarn::agent::detail
