#pragma once
// What the command line's `agent` words print. The command line builds its own registry for one
// command; nothing here shows progress or can be stopped. Called on the command line's one thread;
// blocks on the database and the file system.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <agent/answer_model.h>
#include <agent/document_reader.h>
#include <agent/grants.h>
#include <agent/search.h>
#include <agent/tools.h>
#include <storage/database.h>

namespace quelvarn::agent {

struct CommandLineGrants {
    std::shared_ptr<GrantRegistry> registry; // the available, enabled grants
    std::vector<AgentGrant> stored;          // every stored grant
};

// Read before any agent word, help included; a storage failure fails the command.
[[nodiscard]] core::Result<CommandLineGrants> load_command_line_grants(storage::Database& database);

// `agent grants`.
std::string grants_text(std::vector<AgentGrant> const& grants);
// `agent allow <folder>`: "granted read-only access to {}\n".
[[nodiscard]] core::Result<std::string> allow_folder_text(storage::Database& database,
                                                          std::filesystem::path const& folder);
// `agent revoke <grant-id>`: "{} is no longer granted\n"; NotFound "{} was not granted" for an id that
// no stored grant has, so a mistyped id is not taken for a revoked one.
[[nodiscard]] core::Result<std::string> revoke_grant_text(storage::Database& database, std::string_view grant_id);
// `agent inspect <path>`: "allowed: {}\n" or "refused [{code}]: {text}\n"; both are output.
std::string inspect_path_text(GrantRegistry const& registry, std::filesystem::path const& path);

// "ext,ext": each piece trimmed, leading dots dropped, ASCII-lower-cased; empty pieces dropped.
std::vector<std::string> parse_extension_list(std::string_view text);
// `agent search <text> [ext,ext]`: one "{path}:{line}: {excerpt}" line per matching line, then the
// counters and the stop reason.
std::string search_grants_text(GrantRegistry const& registry, std::string const& content,
                               std::optional<std::string_view> extensions, SearchLimits const& limits);

// A line argument of `agent read`: unsigned decimal, a leading '+' allowed; nothing when missing or
// unreadable.
std::optional<std::uint64_t> parse_line_argument(std::optional<std::string_view> text);

// The tool's text, then its sources and a note when a secret was masked.
std::string tool_output_text(ToolOutput const& output);
// `agent read|list|document|resolve`: runs one tool; a refusal fails as not found (unreachable) or
// unsupported (every other refusal), with the refusal's text.
[[nodiscard]] core::Result<std::string> print_agent_answer(GrantRegistry const& registry, SearchLimits const& limits,
                                                           ToolCall const& call, DocumentReader* documents = nullptr);

// Takes the search's part of `agent ask` as soon as it is known, before the model is asked.
using SearchTextSink = std::function<void(std::string const& text)>;

// `agent ask <question>`: the plan, one "{path}:{lines}" line per hit and the match summary; then,
// without a model (none given or none ready or loading), a note saying so; with one, the model's
// answer to the English prompt (fitted to the model's context within `limits.excerpt_chars`), a note
// on the matched files left out for room, and the sources. With `show_search`, the search's part goes
// there and the result holds the rest, so the matched files are shown even when the generation then
// fails, which fails the command. Blocks for the whole generation.
[[nodiscard]] core::Result<std::string> ask_question_text(GrantRegistry const& registry, SearchLimits const& limits,
                                                          AnswerModel* model, std::string_view question,
                                                          SearchTextSink const& show_search = {});

} // namespace quelvarn::agent
