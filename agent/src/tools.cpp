/*
 * Dispatches agent tool calls and implements the directory listing and the preview helpers.
 * execute_tool visits the ToolCall variant: a directory call is handled here, reading, document
 * extraction and code inspection go to the detail runners, and every other alternative yields an
 * empty output named after its tool. preview_name_only_hits and agent_preview both go through
 * execute_tool with a ReadTextFileCall. The preview then parses read_text_file's "{n}: {text}"
 * lines back into LineMatch values, so that output format and parse_numbered_lines must stay in
 * step. stop_raised_from_now turns a StopFlag into the CancelTest the runners poll between lines.
 */
#include <agent/tools.h>

#include <algorithm>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <agent/jail.h>
#include <core/text.h>

#include "tool_runners.h"

namespace quelvarn::agent {

namespace {

struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Up to `max_entries` entries of one folder, in listing order, sorted afterwards: folders as
// "{name}/", files as "{name} ({size} bytes)"; links and other entries give nothing. A name's control
// characters are escaped, so one entry stays one line.
std::vector<std::string> folder_lines(core::UniqueFd folder, std::uint64_t max_entries) {
    std::vector<std::string> lines;
    // fdopendir takes over the descriptor only on success, so release happens afterwards. On
    // failure the UniqueFd still closes it and no lines come back.
    std::unique_ptr<DIR, CloseDir> dir(::fdopendir(folder.get()));
    if (!dir)
        return lines;
    folder.release();
    std::uint64_t read = 0;
    // read counts every entry other than "." and "..", including ones later skipped, so
    // max_entries bounds entries examined rather than lines produced.
    while (read < max_entries) {
        auto* entry = ::readdir(dir.get());
        if (!entry)
            break;
        std::string_view name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        ++read;
        struct stat status {};
        // With AT_SYMLINK_NOFOLLOW a symbolic link is examined itself. Being neither a folder nor
        // a regular file, it yields no line, and a failed stat is skipped.
        if (::fstatat(::dirfd(dir.get()), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        auto text = core::escape_control_characters(name);
        if (S_ISDIR(status.st_mode))
            lines.push_back(text + "/");
        else if (S_ISREG(status.st_mode))
            lines.push_back(fmt::format("{} ({} bytes)", text, status.st_size));
    }
    // Sorting happens after the cap, so which entries appear depends on readdir order, and only
    // their display order is sorted.
    std::ranges::sort(lines);
    return lines;
}

JailResult<ToolOutput> list_directory(GrantRegistry const& registry, ListDirectoryCall const& call,
                                      SearchLimits const& limits) {
    auto grants = grant_snapshot_with_ids(registry);
    std::vector<std::string> lines;
    auto trimmed = core::trim_white_space(call.path);
    // A blank path or "." lists every resolvable grant root. Each root gets its own max_hits cap,
    // and the merged list is not sorted again.
    if (trimmed.empty() || trimmed == ".") {
        std::size_t resolved_roots = 0;
        each_resolvable_root(grants, [&](GrantRoot const&, ResolvedPath const& resolved) {
            ++resolved_roots;
            if (auto folder = open_checked_folder(resolved))
                std::ranges::move(folder_lines(std::move(*folder), limits.max_hits), std::back_inserter(lines));
        });
        // Roots that fail to open are skipped silently. A refusal comes only when no root resolved
        // at all.
        if (resolved_roots == 0)
            return std::unexpected(Refusal::outside_grant());
    } else {
        auto located = TRY(locate_tool_path(grants, call.path));
        auto folder = TRY(open_checked_folder(located.resolved));
        lines = folder_lines(std::move(folder), limits.max_hits);
    }
    ToolOutput output{std::string(tool_name(AgentTool::ListDirectory)), {}, {}, false};
    output.text = lines.empty() ? "The folder is empty." : fmt::format("{}", fmt::join(lines, "\n"));
    return output;
}

ToolOutput empty_output(AgentTool tool) {
    return {std::string(tool_name(tool)), {}, {}, false};
}

// The "{n}: {text}" lines of a read_text_file output as line matches.
std::vector<LineMatch> parse_numbered_lines(ToolOutput const& output) {
    std::vector<LineMatch> lines;
    std::string_view text = output.text;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        auto separator = line.find(": ");
        if (separator == std::string_view::npos)
            continue;
        if (auto number = detail::parse_unsigned(line.substr(0, separator)))
            lines.push_back({std::string(line.substr(separator + 2)), *number, output.redacted});
    }
    return lines;
}

} // namespace

// Indexed by the enum's value, so this order must match AgentTool's declaration.
std::string_view tool_name(AgentTool tool) {
    static constexpr std::array<std::string_view, 9> names = {
        "list_directory", "find_files",         "search_text",       "read_text_file", "extract_document_text",
        "inspect_code",   "summarize_document", "compare_documents", "answer"};
    return names[static_cast<std::size_t>(tool)];
}

// Relies on the variant's alternatives being declared in AgentTool's order.
AgentTool tool_of(ToolCall const& call) {
    return static_cast<AgentTool>(call.index());
}

// Counts Unicode scalars, not bytes. A cut result keeps budget scalars plus the truncation note,
// so it ends up longer than budget.
std::string truncate_output(std::string_view text, std::uint64_t budget) {
    if (core::scalar_count(text) <= budget)
        return std::string(text);
    return fmt::format("{}\n\u2026 (truncated to fit)", core::first_scalars(text, budget));
}

JailResult<ToolOutput> execute_tool(GrantRegistry const& registry, ToolCall const& call, SearchLimits const& limits,
                                    DocumentReader* documents, CancelTest const& cancel) {
    return std::visit(
        [&]<typename Call>(Call const& arguments) -> JailResult<ToolOutput> {
            if constexpr (std::is_same_v<Call, ListDirectoryCall>)
                return list_directory(registry, arguments, limits);
            else if constexpr (std::is_same_v<Call, ReadTextFileCall>)
                return detail::read_text_file(registry, arguments, limits, cancel);
            else if constexpr (std::is_same_v<Call, ExtractDocumentTextCall>)
                return detail::extract_document_text(registry, arguments, limits, documents);
            else if constexpr (std::is_same_v<Call, InspectCodeCall>)
                return detail::inspect_code(registry, arguments, limits, cancel);
            else
                return empty_output(tool_of(call));
        },
        call);
}

void preview_name_only_hits(GrantRegistry const& registry, std::vector<SearchHit>& hits, SearchLimits const& limits,
                            CancelTest const& cancel) {
    if (hits.size() > 10)
        return;
    int previewed = 0;
    for (auto& hit : hits) {
        if (!hit.lines.empty())
            continue;
        if (previewed++ == 3 || (cancel && cancel()))
            return;
        auto output = execute_tool(registry, ReadTextFileCall{1, 80, hit.relative_path}, limits, nullptr, cancel);
        // A refused read, such as a binary file, leaves the hit name-only.
        if (!output)
            continue;
        if (auto lines = parse_numbered_lines(*output); !lines.empty())
            hit.lines = std::move(lines);
    }
}

JailResult<ToolOutput> agent_preview(GrantRegistry const& registry, std::string path,
                                     std::optional<std::uint64_t> from_line, std::optional<std::uint64_t> to_line,
                                     CancelTest const& cancel) {
    // The preview always uses question_run_limits(), whatever limits the caller works with
    // elsewhere.
    return execute_tool(registry, ReadTextFileCall{from_line, to_line, std::move(path)}, question_run_limits(), nullptr,
                        cancel);
}

// Captures the raise count at creation, so only later raises cancel. stop is held by reference and
// must outlive the returned test.
CancelTest stop_raised_from_now(StopFlag const& stop) {
    return [&stop, mark = stop.raises()] { return stop.raises() != mark; };
}

} // namespace quelvarn::agent
