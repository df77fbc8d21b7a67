#pragma once
// The agent's read-only tools: list a folder, read a window of a text file, extract a document's
// text, list the symbols a source file defines. Every path goes through the jail and every text
// through the redactor; every tool is bounded. Any thread; calls block on the file system.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <agent/document_reader.h>
#include <agent/grants.h>
#include <agent/refusal.h>
#include <agent/search.h>
#include <core/json.h>

namespace quelvarn::agent {

enum class AgentTool {
    ListDirectory,
    FindFiles,
    SearchText,
    ReadTextFile,
    ExtractDocumentText,
    InspectCode,
    SummarizeDocument,
    CompareDocuments,
    Answer,
};

// "list_directory", "find_files", …
std::string_view tool_name(AgentTool tool);

struct ListDirectoryCall {
    std::string path;
};
struct FindFilesCall {
    std::optional<std::int64_t> modified_after;
    std::optional<std::int64_t> modified_before;
    std::string name;
    std::vector<std::string> extensions;
};
struct SearchTextCall {
    std::string content;
    std::vector<std::string> extensions;
};
struct ReadTextFileCall {
    std::optional<std::uint64_t> from_line;
    std::optional<std::uint64_t> to_line;
    std::string path;
};
struct ExtractDocumentTextCall {
    std::string path;
};
struct InspectCodeCall {
    std::string path;
};
struct SummarizeDocumentCall {
    std::string path;
};
struct CompareDocumentsCall {
    std::string first_path;
    std::string second_path;
};
struct AnswerCall {
    std::string text;
};

// One tool with its arguments; the alternatives are in AgentTool order. A path is relative to a
// granted root or absolute under one.
using ToolCall =
    std::variant<ListDirectoryCall, FindFilesCall, SearchTextCall, ReadTextFileCall, ExtractDocumentTextCall,
                 InspectCodeCall, SummarizeDocumentCall, CompareDocumentsCall, AnswerCall>;

AgentTool tool_of(ToolCall const& call);

struct SourceRef {
    std::optional<std::uint64_t> from_line;
    std::optional<std::uint64_t> to_line;
    std::optional<std::uint64_t> page;
    std::string grant_id;
    std::string path; // the path argument as the caller gave it

    bool operator==(SourceRef const&) const = default;
};

struct ToolOutput {
    std::string tool;
    std::string text;
    std::vector<SourceRef> sources;
    bool redacted = false; // the redactor changed something in the text
};

enum class SymbolKind { Function, Class, Interface, Trait, Struct, Enum, Impl, Export, Hook, Handler, Route };

// "function", "class", …
std::string_view symbol_kind_name(SymbolKind kind);

// The first text of the list that occurs in a line decides its kind.
inline constexpr std::array<std::pair<std::string_view, SymbolKind>, 19> SYMBOL_PREFIXES = {{
    {"function ", SymbolKind::Function},
    {"def ", SymbolKind::Function},
    {"fn ", SymbolKind::Function},
    {"async function ", SymbolKind::Function},
    {"class ", SymbolKind::Class},
    {"interface ", SymbolKind::Interface},
    {"trait ", SymbolKind::Trait},
    {"struct ", SymbolKind::Struct},
    {"enum ", SymbolKind::Enum},
    {"impl ", SymbolKind::Impl},
    {"export function ", SymbolKind::Export},
    {"export const ", SymbolKind::Export},
    {"export default ", SymbolKind::Export},
    {"add_action(", SymbolKind::Hook},
    {"add_filter(", SymbolKind::Hook},
    {"addEventListener(", SymbolKind::Handler},
    {"router.", SymbolKind::Route},
    {"app.get(", SymbolKind::Route},
    {"app.post(", SymbolKind::Route},
}};

inline constexpr std::uint64_t MAX_TOOL_WINDOW_LINES = 400;

// The text when it has at most `budget` characters, else its first `budget` characters and
// "\n… (truncated to fit)".
std::string truncate_output(std::string_view text, std::uint64_t budget);

// Runs one tool with `limits` as given (not clamped): max_hits bounds listings and symbol lists,
// max_file_bytes read_text_file, excerpt_chars the texts of read_text_file and
// extract_document_text. `documents` serves extract_document_text; without one that tool is
// refused as unreachable. find_files, search_text, summarize_document, compare_documents and answer
// give an empty output: searching is done by the folder search itself. read_text_file and inspect_code
// ask `cancel` before each line they read: once it turns true the call is refused as unreachable.
JailResult<ToolOutput> execute_tool(GrantRegistry const& registry, ToolCall const& call, SearchLimits const& limits,
                                    DocumentReader* documents = nullptr, CancelTest const& cancel = {});

// Gives up to three hits found by name only their opening lines (1 to 80), when there are at most
// ten hits; a refused file keeps its hit as it was, and once `cancel` turns true the rest keep theirs.
void preview_name_only_hits(GrantRegistry const& registry, std::vector<SearchHit>& hits, SearchLimits const& limits,
                            CancelTest const& cancel = {});

// The body of agent_preview: read_text_file with the question-run limits, ended by `cancel`.
JailResult<ToolOutput> agent_preview(GrantRegistry const& registry, std::string path,
                                     std::optional<std::uint64_t> from_line, std::optional<std::uint64_t> to_line,
                                     CancelTest const& cancel = {});

// True once `stop` is raised after this call, so that a stop meant for an earlier question ends no
// preview started since. `stop` must outlive the test.
CancelTest stop_raised_from_now(StopFlag const& stop);

// {tool, text, sources: [{grantId, path, fromLine, toLine, page}], redacted}.
core::OrderedJson tool_output_json(ToolOutput const& output);

// "{path} — page {n}", "{path}:{from}-{to}", "{path}:{from}" or the path alone.
std::string format_citation(SourceRef const& source);

} // namespace quelvarn::agent
