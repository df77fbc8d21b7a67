#pragma once
// The files a conversation leaves and enters the program as: the Markdown document and the JSON
// `Transcript`, the file name an export proposes, the checks an import passes before anything of it is
// stored, and the reading and saving of such files at paths the user chose. Pure values apart from
// the two file functions, which block on the file; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <core/chat.h>
#include <core/error.h>
#include <core/json.h>

namespace quelvarn::core {

inline constexpr std::uint32_t kTranscriptVersion = 1;
inline constexpr std::string_view kTranscriptExportedBy = "Quelvarn 1.1.0-beta.4";
inline constexpr std::size_t kTranscriptMaxMessages = 10000;
inline constexpr std::size_t kFileStemMaxCharacters = 60;
inline constexpr std::string_view kFallbackFileStem = "quelvarn-chat";
// Both the import and save_text_file stop at 32 MiB.
inline constexpr std::size_t kTranscriptFileLimit = 33554432;

struct TranscriptMessage {
    Role role = Role::User;
    std::string content;
    std::optional<std::int64_t> created_at; // read but never kept by an import
};

struct Transcript {
    std::uint32_t version = kTranscriptVersion;
    std::string exported_by;
    std::int64_t exported_at = 0;
    std::string title;
    std::optional<std::string> model_id;
    std::vector<TranscriptMessage> messages;
};

enum class ExportFormat { Markdown, JsonTranscript };

struct ExportedFile {
    std::string suggested_name;
    std::string contents;
};

// The `format` argument: exactly "markdown" or "json".
[[nodiscard]] Result<ExportFormat> export_format_from_json(Json const& value);

// The transcript of a stored conversation, stamped with `exported_at`.
Transcript transcript_of(Conversation const& conversation, std::span<ChatMessage const> messages,
                         std::int64_t exported_at);

// Members in any order (unknown ones skipped) or an array of the values in member order. The failure
// is InvalidInput with a description of what is wrong; the version is not checked here.
[[nodiscard]] Result<Transcript> transcript_from_json(Json const& document);
// Indented two spaces per level, no line break at the end.
std::string transcript_to_text(Transcript const& transcript);

// Title heading, model line, rule, then one section per message with its content trimmed.
std::string conversation_markdown(Conversation const& conversation, std::span<ChatMessage const> messages);

// The title with everything but letters, digits, spaces, "-" and "_" made "-", trimmed, cut to 60
// characters (the fallback stem when nothing is left), with the format's extension.
std::string suggested_file_name(std::string_view title, ExportFormat format);

// A stored conversation as the document of `format` with the file name it proposes; `exported_at`
// stamps a JSON transcript.
ExportedFile exported_file(Conversation const& conversation, std::span<ChatMessage const> messages, ExportFormat format,
                           std::int64_t exported_at);
OrderedJson exported_file_json(ExportedFile const& file);

// The checks a transcript passes before anything of it is stored (version, title, model id length,
// message count and contents); answers the title its conversation gets.
[[nodiscard]] Result<std::string> check_transcript(Transcript const& transcript);

// The transcript in the file the user picked, after the path, type, size and UTF-8 checks; a file that
// is not a transcript is InvalidInput "this is not a Quelvarn transcript: {}". The version and the
// contents are left to check_transcript.
[[nodiscard]] Result<Transcript> read_transcript_file(std::string const& path);
// The same reading of a file's text, already checked as UTF-8.
[[nodiscard]] Result<Transcript> parse_transcript_text(std::string_view text);

// Writes `contents` (an export, or any text the page offers to save) to an absolute path ending in
// .md, .json or .txt, beside the target and renamed over it, so a failed write leaves an existing file
// whole; a replaced file keeps its permissions and a link is followed to the file it names. Answers
// the path as given.
[[nodiscard]] Result<std::string> save_text_file(std::string const& path, std::string_view contents);

} // namespace quelvarn::core
