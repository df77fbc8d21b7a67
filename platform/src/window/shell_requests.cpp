/*
 * Turns the JSON arguments of shell calls into typed requests, failing with an invalid-input error
 * that names the argument. The small readers share one rule: a missing or null member means not
 * given, and a member of the wrong type fails. Each parse function reads its fields in order with
 * TRY, so the first bad field decides the error.
 */
#include "shell_requests.h"

#include <core/json.h>

namespace quelvarn::platform {

namespace {
using nlohmann::json;

// Example: bad_argument("kind", "info, warning or error") gives "the argument kind must be info,
// warning or error".
core::CoreError bad_argument(std::string_view name, std::string_view want) {
    return core::CoreError::invalid_input("the argument " + std::string(name) + " must be " + std::string(want));
}

// Missing and null both mean "not given".
core::Result<std::optional<std::string>> optional_text(json const& args, std::string_view name) {
    auto const* value = core::find_member(args, name);
    if (!value || value->is_null())
        return std::nullopt;
    if (!value->is_string())
        return core::fail(bad_argument(name, "a text"));
    return value->get<std::string>();
}

// `label` names the argument in the failure when it differs from its key.
core::Result<std::string> required_text(json const& args, std::string_view name, std::string_view label = {}) {
    // A wrong type fails through TRY; missing or null fails as missing. An empty string is
    // accepted.
    auto text = TRY(optional_text(args, name));
    if (!text)
        return core::fail(core::CoreError::invalid_input("the argument " + std::string(label.empty() ? name : label) +
                                                         " is missing"));
    return *text;
}

// Missing or null reads as false.
core::Result<bool> optional_flag(json const& args, std::string_view name) {
    auto const* value = core::find_member(args, name);
    if (!value || value->is_null())
        return false;
    if (!value->is_boolean())
        return core::fail(bad_argument(name, "true or false"));
    return value->get<bool>();
}

// Missing or null gives no filters. Each entry needs a name and an extensions list of non-empty
// texts; an empty list passes, and the first bad entry fails the whole list.
core::Result<std::vector<FileFilter>> filters_from(json const& args) {
    std::vector<FileFilter> filters;
    auto const* value = core::find_member(args, "filters");
    if (!value || value->is_null())
        return filters;
    if (!value->is_array())
        return core::fail(bad_argument("filters", "a list of {name, extensions}"));
    for (auto const& entry : *value) {
        FileFilter filter;
        // The label makes the error say filters.name rather than name.
        filter.name = TRY(required_text(entry, "name", "filters.name"));
        auto const* extensions = core::find_member(entry, "extensions");
        if (!extensions || !extensions->is_array())
            return core::fail(bad_argument("filters.extensions", "a list of texts"));
        for (auto const& extension : *extensions) {
            if (!extension.is_string() || extension.get_ref<std::string const&>().empty())
                return core::fail(bad_argument("filters.extensions", "a list of texts"));
            filter.extensions.push_back(extension.get<std::string>());
        }
        filters.push_back(std::move(filter));
    }
    return filters;
}
} // namespace

core::Result<OpenDialogRequest> parse_open_dialog(json const& args) {
    OpenDialogRequest request;
    // No title reads as empty text.
    request.title = TRY(optional_text(args, "title")).value_or("");
    request.multiple = TRY(optional_flag(args, "multiple"));
    request.directory = TRY(optional_flag(args, "directory"));
    request.filters = TRY(filters_from(args));
    return request;
}

core::Result<SaveDialogRequest> parse_save_dialog(json const& args) {
    SaveDialogRequest request;
    request.title = TRY(optional_text(args, "title")).value_or("");
    // No defaultPath stays nullopt.
    request.default_path = TRY(optional_text(args, "defaultPath"));
    request.filters = TRY(filters_from(args));
    return request;
}

core::Result<MessageDialogRequest> parse_message_dialog(json const& args) {
    MessageDialogRequest request;
    request.message = TRY(required_text(args, "message"));
    request.title = TRY(optional_text(args, "title")).value_or("");
    // No kind means info; any other text, such as "question", fails.
    auto kind = TRY(optional_text(args, "kind")).value_or("info");
    if (kind == "info")
        request.kind = MessageKind::Info;
    else if (kind == "warning")
        request.kind = MessageKind::Warning;
    else if (kind == "error")
        request.kind = MessageKind::Error;
    else
        return core::fail(bad_argument("kind", "info, warning or error"));
    // No okLabel means OK; no cancelLabel leaves none. An empty one, such as cancelLabel "",
    // fails.
    request.ok_label = TRY(optional_text(args, "okLabel")).value_or("OK");
    request.cancel_label = TRY(optional_text(args, "cancelLabel"));
    if (request.ok_label.empty() || (request.cancel_label && request.cancel_label->empty()))
        return core::fail(bad_argument("okLabel and cancelLabel", "non-empty texts"));
    return request;
}

core::Result<std::string> parse_open_url(json const& args) {
    return required_text(args, "url");
}

core::Result<ListenRequest> parse_listen(json const& args) {
    auto event = TRY(required_text(args, "event"));
    // required_text accepts "", so an empty event name is refused here.
    if (event.empty())
        return core::fail(bad_argument("event", "a non-empty text"));
    return ListenRequest{std::move(event)};
}

core::Result<UnlistenRequest> parse_unlisten(json const& args) {
    UnlistenRequest request;
    request.event = TRY(required_text(args, "event"));
    auto const* id = core::find_member(args, "id");
    // A null id passes this check and is left to read_integer.
    if (!id)
        return core::fail(core::CoreError::invalid_input("the argument id is missing"));
    // read_integer names the argument "the argument id" in its failure.
    request.id = TRY(core::read_integer<std::uint64_t>(*id, "the argument id"));
    return request;
}

} // namespace quelvarn::platform
