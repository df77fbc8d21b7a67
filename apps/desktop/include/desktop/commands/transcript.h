#pragma once
// The files a conversation leaves and enters the program as: the Markdown document and the JSON
// `Transcript`, and the file name an export proposes. Pure values; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <core/chat.h>
#include <core/json.h>

namespace quelvarn::desktop::commands {

inline constexpr std::uint32_t kTranscriptVersion = 1;
inline constexpr std::string_view kTranscriptExportedBy = "Quelvarn 1.1.0-beta.4";
inline constexpr std::size_t kTranscriptMaxMessages = 10000;
inline constexpr std::size_t kFileStemMaxCharacters = 60;
inline constexpr std::string_view kFallbackFileStem = "quelvarn-chat";

struct TranscriptMessage {
    core::Role role = core::Role::User;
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

enum class ExportFormat { Markdown, Json };

struct ExportedFile {
    std::string suggested_name;
    std::string contents;
};

// The `format` argument: exactly "markdown" or "json".
core::Result<ExportFormat> export_format_from_json(core::Json const& value);

// The transcript of a stored conversation, stamped with `exported_at`.
Transcript transcript_of(core::Conversation const& conversation, std::span<core::ChatMessage const> messages,
                         std::int64_t exported_at);

// Members in any order (unknown ones skipped) or an array of the values in member order. The failure
// is InvalidInput with a description of what is wrong; the version is not checked here.
core::Result<Transcript> transcript_from_json(core::Json const& document);
// Indented two spaces per level, no line break at the end.
std::string transcript_to_text(Transcript const& transcript);

// Title heading, model line, rule, then one section per message with its content trimmed.
std::string conversation_markdown(core::Conversation const& conversation, std::span<core::ChatMessage const> messages);

// The title with everything but letters, digits, spaces, "-" and "_" made "-", trimmed, cut to 60
// characters (the fallback stem when nothing is left), with the format's extension.
std::string suggested_file_name(std::string_view title, ExportFormat format);

core::OrderedJson exported_file_json(ExportedFile const& file);

} // namespace quelvarn::desktop::commands
