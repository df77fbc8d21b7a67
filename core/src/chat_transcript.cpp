/*
 * Exports a conversation as Markdown or as a versioned JSON transcript, and reads such a
 * transcript back. RecordValues lets each record come either as an object keyed by member name or
 * as an array holding the values in the order of kTranscriptMembers or kMessageMembers. It words
 * every type error with the member's name. transcript_from_json checks only the shape.
 * check_transcript then checks the version, title, model id length, message count and each
 * content, and returns the title for the imported conversation. exported_file pairs the exported
 * contents with a file name built from the title.
 */
#include <core/chat_transcript.h>

#include <array>

#include <fmt/format.h>

#include <core/model_id.h>
#include <core/text.h>

namespace quelvarn::core {

namespace {

// A record's values, read from an object by member name or from an array by position.
class RecordValues {
public:
    static Result<RecordValues> open(Json const& value, std::string_view record,
                                     std::span<std::string_view const> names) {
        // An array must have exactly as many values as there are names; a message given as an
        // array of 2 fails with "found an array of 2 values". An object is accepted with any
        // members, and missing ones surface later through required.
        if (value.is_array() && value.size() == names.size())
            return RecordValues(value, names);
        if (value.is_object())
            return RecordValues(value, names);
        auto found = value.is_array() ? fmt::format("an array of {} values", value.size()) : value.type_name();
        return fail(CoreError::invalid_input(
            fmt::format("expected {} (an object or an array of {} values), found {}", record, names.size(), found)));
    }

    // nullptr when an object lacks the member.
    Json const* find(std::size_t index) const {
        // open has already matched the array size, so any index below the number of names is in
        // range.
        if (m_value->is_array())
            return &(*m_value)[index];
        return find_member(*m_value, m_names[index]);
    }

    Result<Json const*> required(std::size_t index) const {
        if (auto const* found = find(index))
            return found;
        return fail(CoreError::invalid_input(fmt::format("missing member `{}`", m_names[index])));
    }

    // Absent and null both mean "none".
    Json const* optional(std::size_t index) const {
        auto const* found = find(index);
        // Unlike required, which counts a null as present, so text() on a null member fails with
        // "found null" rather than "missing member".
        return found && !found->is_null() ? found : nullptr;
    }

    Result<std::string> text(std::size_t index) const {
        auto const* value = TRY(required(index));
        if (!value->is_string())
            return fail(wrong_type(index, "a string", *value));
        return value->get<std::string>();
    }

    template <std::integral T> Result<T> integer(Json const& value, std::size_t index, std::string_view what) const {
        // The value is passed in so the caller can first apply required or optional. Any failure
        // from read_integer is reported as a wrong type described by `what`, and its own text is
        // dropped.
        auto read = read_integer<T>(value, m_names[index]);
        if (!read)
            return fail(wrong_type(index, what, value));
        return *read;
    }

    CoreError wrong_type(std::size_t index, std::string_view expected, Json const& found) const {
        // Numbers are shown by value, e.g. "`version` must be an unsigned 32-bit integer, found
        // -1"; other values are shown only by their type name.
        auto shown = found.is_number() ? found.dump() : std::string(found.type_name());
        return CoreError::invalid_input(fmt::format("`{}` must be {}, found {}", m_names[index], expected, shown));
    }

private:
    RecordValues(Json const& value, std::span<std::string_view const> names)
        : m_value(&value)
        , m_names(names) {}

    // Neither member owns its data: the JSON and the names array must outlive this object. The
    // names here are the constexpr arrays below.
    Json const* m_value;
    std::span<std::string_view const> m_names;
};

// The array forms hold the values in this order.
constexpr std::array<std::string_view, 6> kTranscriptMembers = {"version", "exported_by", "exported_at",
                                                                "title",   "model_id",    "messages"};
// read_message uses indices 0, 1 and 2 of this array.
constexpr std::array<std::string_view, 3> kMessageMembers = {"role", "content", "created_at"};

// Replaces parse_role's message with one that lists the accepted names.
Result<Role> read_role(std::string const& text) {
    auto role = parse_role(text);
    if (!role)
        return fail(CoreError::invalid_input(
            fmt::format("unknown role `{}`, expected one of `system`, `user`, `assistant`", excerpt(text))));
    return *role;
}

Result<TranscriptMessage> read_message(Json const& value) {
    auto values = TRY(RecordValues::open(value, "a transcript message", kMessageMembers));
    TranscriptMessage message;
    auto role = TRY(values.text(0));
    message.role = TRY(read_role(role));
    message.content = TRY(values.text(1));
    // An absent or null created_at leaves the message's time unset.
    if (auto const* created = values.optional(2))
        message.created_at = TRY(values.integer<std::int64_t>(*created, 2, "a signed 64-bit integer"));
    return message;
}

// Letters and digits of any script, spaces, "-" and "_" stay in a file name.
bool stays_in_file_name(char32_t scalar) {
    return is_alphanumeric(scalar) || scalar == U' ' || scalar == U'-' || scalar == U'_';
}

std::string_view trim_hyphens(std::string_view text) {
    // Example: "--a-b--" becomes "a-b"; a text of only hyphens becomes empty.
    auto first = text.find_first_not_of('-');
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of('-') - first + 1);
}

std::string_view heading(Role role) {
    switch (role) {
    case Role::System:
        return "System";
    case Role::User:
        return "You";
    case Role::Assistant:
        return "Quelvarn";
    }
    return "You";
}

} // namespace

Result<ExportFormat> export_format_from_json(Json const& value) {
    // Compares the JSON value with a string, so only a JSON string that matches exactly is
    // accepted. Any other value is shown, shortened, in the error.
    if (value == "markdown")
        return ExportFormat::Markdown;
    if (value == "json")
        return ExportFormat::JsonTranscript;
    return fail(CoreError::invalid_input(
        fmt::format("unknown export format {}, expected \"markdown\" or \"json\"", excerpt(dump_compact(value)))));
}

Transcript transcript_of(Conversation const& conversation, std::span<ChatMessage const> messages,
                         std::int64_t exported_at) {
    // Version and exporter come from constants, not from the conversation. Each message keeps only
    // role, content and created_at, so ids and error codes are not exported.
    Transcript transcript{kTranscriptVersion,    std::string(kTranscriptExportedBy),
                          exported_at,           conversation.title,
                          conversation.model_id, {}};
    for (auto const& message : messages)
        transcript.messages.push_back({message.role, message.content, message.created_at});
    return transcript;
}

Result<Transcript> transcript_from_json(Json const& document) {
    auto values = TRY(RecordValues::open(document, "a transcript", kTranscriptMembers));
    Transcript transcript;
    auto const* version = TRY(values.required(0));
    // A null version or exported_at counts as present and then fails the integer read.
    transcript.version = TRY(values.integer<std::uint32_t>(*version, 0, "an unsigned 32-bit integer"));
    transcript.exported_by = TRY(values.text(1));
    auto const* exported_at = TRY(values.required(2));
    transcript.exported_at = TRY(values.integer<std::int64_t>(*exported_at, 2, "a signed 64-bit integer"));
    transcript.title = TRY(values.text(3));
    // An absent or null model_id leaves it unset; any other value that is not a string fails.
    if (auto const* model = values.optional(4)) {
        if (!model->is_string())
            return fail(values.wrong_type(4, "a string or null", *model));
        transcript.model_id = model->get<std::string>();
    }
    auto const* messages = TRY(values.required(5));
    if (!messages->is_array())
        return fail(values.wrong_type(5, "an array", *messages));
    transcript.messages.reserve(messages->size());
    // Stops at the first bad message and prefixes its zero-based index, e.g. "messages[3]: missing
    // member `content`".
    for (std::size_t index = 0; index < messages->size(); ++index) {
        auto message = read_message((*messages)[index]);
        if (!message)
            return fail(CoreError::invalid_input(fmt::format("messages[{}]: {}", index, message.error().text)));
        transcript.messages.push_back(std::move(*message));
    }
    return transcript;
}

std::string transcript_to_text(Transcript const& transcript) {
    auto messages = OrderedJson::array();
    for (auto const& message : transcript.messages) {
        OrderedJson item = OrderedJson::object();
        item["role"] = role_text(message.role);
        item["content"] = message.content;
        item["created_at"] = json_or_null(message.created_at);
        messages.push_back(std::move(item));
    }
    OrderedJson document = OrderedJson::object();
    document["version"] = transcript.version;
    document["exported_by"] = transcript.exported_by;
    document["exported_at"] = transcript.exported_at;
    document["title"] = transcript.title;
    document["model_id"] = json_or_null(transcript.model_id);
    document["messages"] = std::move(messages);
    // Indented by two spaces. Non-ASCII stays as UTF-8, and invalid UTF-8 in a string is replaced
    // instead of making dump throw.
    return document.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string conversation_markdown(Conversation const& conversation, std::span<ChatMessage const> messages) {
    // Layout: the title as a level-one heading, an optional italic model line, a rule, then each
    // trimmed message under a level-two heading named for its role.
    auto text = fmt::format("# {}\n\n", conversation.title);
    if (conversation.model_id)
        text += fmt::format("*Model: {}*\n\n", *conversation.model_id);
    text += "---\n";
    for (auto const& message : messages)
        text += fmt::format("\n## {}\n\n{}\n", heading(message.role), trim_white_space(message.content));
    return text;
}

std::string suggested_file_name(std::string_view title, ExportFormat format) {
    auto const replaced = replace_scalars(title, stays_in_file_name, "-");
    // Blanks, then hyphens, then blanks again are trimmed, so " - x - " becomes "- x -", then " x
    // ", then "x".
    auto trimmed = trim_white_space(trim_hyphens(trim_white_space(replaced)));
    // The stem is cut to kFileStemMaxCharacters scalars. If nothing is left, the fallback stem is
    // used; only "md" and "json" are ever produced.
    std::string stem(first_scalars(trimmed, kFileStemMaxCharacters));
    if (stem.empty())
        stem = kFallbackFileStem;
    return fmt::format("{}.{}", stem, format == ExportFormat::Markdown ? "md" : "json");
}

ExportedFile exported_file(Conversation const& conversation, std::span<ChatMessage const> messages, ExportFormat format,
                           std::int64_t exported_at) {
    // exported_at is used only by the JSON form; the Markdown has no export time.
    auto contents = format == ExportFormat::Markdown
                        ? conversation_markdown(conversation, messages)
                        : transcript_to_text(transcript_of(conversation, messages, exported_at));
    return ExportedFile{suggested_file_name(conversation.title, format), std::move(contents)};
}

OrderedJson exported_file_json(ExportedFile const& file) {
    OrderedJson json = OrderedJson::object();
    json["suggested_name"] = file.suggested_name;
    json["contents"] = file.contents;
    return json;
}

Result<std::string> check_transcript(Transcript const& transcript) {
    // Any version other than kTranscriptVersion is refused as unsupported.
    if (transcript.version != kTranscriptVersion)
        return fail(CoreError::unsupported(
            fmt::format("this transcript is version {}, and this build of Quelvarn reads up to version {}",
                        transcript.version, kTranscriptVersion)));
    auto title = TRY(validate_title(transcript.title));
    if (transcript.model_id)
        TRY_VOID(check_model_id_length(*transcript.model_id, "a transcript's model_id"));
    // Both an empty transcript and one over kTranscriptMaxMessages are refused before any content
    // is checked.
    if (transcript.messages.empty())
        return fail(CoreError::invalid_input("this transcript contains no messages"));
    if (transcript.messages.size() > kTranscriptMaxMessages)
        return fail(
            CoreError::invalid_input(fmt::format("a transcript may contain at most {} messages, and this one has {}",
                                                 kTranscriptMaxMessages, transcript.messages.size())));
    for (std::size_t index = 0; index < transcript.messages.size(); ++index) {
        auto checked = validate_message_content(transcript.messages[index].content);
        if (!checked)
            return fail(CoreError::invalid_input(fmt::format("message {}: {}", index + 1, checked.error().display())));
    }
    // A title too long for the suffix is kept as it is.
    auto suffixed = fmt::format("{} (imported)", title);
    // The validated, trimmed title is the base, e.g. "Notes" becomes "Notes (imported)".
    return scalar_count(suffixed) <= kMaxTitleCharacters ? suffixed : title;
}

} // namespace quelvarn::core
