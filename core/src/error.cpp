/*
 * Gives core errors their display text and the code shown to the interface. Each ErrorKind has a
 * display prefix and a default code. interface_error_code first looks in the lower-cased text for
 * disk-full phrases, then at error_case, then for network phrases in Io errors, before it falls
 * back to the kind's code. Fields added with `with` are keyed by name and carried into
 * CommandError and its JSON.
 */
#include <core/error.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <core/text.h>

namespace quelvarn::core {

namespace {

struct KindInfo {
    std::string_view prefix;
    std::string_view code;
};

KindInfo info(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::NotFound:
        return {"not found: ", "not_found"};
    case ErrorKind::InvalidInput:
        return {"invalid input: ", "invalid_input"};
    case ErrorKind::PermissionDenied:
        return {"permission denied: ", "permission_denied"};
    case ErrorKind::Unsupported:
        return {"unsupported: ", "unsupported"};
    case ErrorKind::InsufficientMemory:
        return {"not enough memory: ", "insufficient_memory"};
    case ErrorKind::Storage:
        return {"storage error: ", "storage"};
    case ErrorKind::Plugin:
        return {"plugin error: ", "plugin"};
    case ErrorKind::Runtime:
        return {"runtime error: ", "runtime"};
    case ErrorKind::Io:
        return {"io error: ", "io"};
    }
    // Reached only for a value outside the enumerators; it gives an empty prefix and an empty
    // code.
    return {"", ""};
}

bool contains_any(std::string_view haystack, std::initializer_list<std::string_view> phrases) {
    for (auto phrase : phrases)
        if (haystack.find(phrase) != std::string_view::npos)
            return true;
    return false;
}

// The "os error 112)" and "os error 39)" phrases describe disk-full on another system; on Linux these
// numbers mean "host is down" and "directory not empty", so a text we built from a Linux errno must
// not match them. Texts from elsewhere (servers, the database) keep the whole phrase list.
bool names_linux_errno(std::string_view lowered, int number) {
    auto suffix = fmt::format("(os error {})", number);
    auto description = ascii_lower(std::strerror(number));
    // Matches only the exact form os_error_text builds, "<strerror text> (os error N)", compared
    // in lower case.
    return lowered.find(description + " " + suffix) != std::string_view::npos;
}

} // namespace

CoreError CoreError::with(std::string name, std::variant<std::string, std::int64_t> value) && {
    // A field with the same name has its value replaced in place and keeps its position; a new
    // name is appended. The && qualifier limits this to temporaries, e.g.
    // CoreError::io(...).with(...).
    auto same = std::find_if(fields.begin(), fields.end(), [&](ErrorField const& field) { return field.name == name; });
    if (same != fields.end())
        same->value = std::move(value);
    else
        fields.push_back({std::move(name), std::move(value)});
    return std::move(*this);
}

CoreError CoreError::with_fields(ErrorFields const& more) && {
    for (auto const& field : more)
        *this = std::move(*this).with(field.name, field.value);
    return std::move(*this);
}

std::string CoreError::display() const {
    return fmt::format("{}{}", info(kind).prefix, text);
}

std::string interface_error_code(CoreError const& error) {
    auto lowered = ascii_lower(error.text);
    // The disk-full checks run before error_case, so a disk-full text wins over a case such as
    // Unreachable.
    if (contains_any(lowered, {"no space left on device", "os error 28)", "disk quota exceeded",
                               "not enough space on the disk"}))
        return "disk_full";
    if (lowered.find("os error 112)") != std::string::npos && !names_linux_errno(lowered, 112))
        return "disk_full";
    if (lowered.find("os error 39)") != std::string::npos && !names_linux_errno(lowered, 39))
        return "disk_full";
    if (lowered.find("database or disk is full") != std::string::npos)
        return "disk_full";
    switch (error.error_case) {
    case ErrorCase::Unreachable:
        return "network";
    case ErrorCase::DamagedModel:
        return "model_damaged";
    case ErrorCase::PluginTimeLimit:
        return "plugin.time_limit";
    case ErrorCase::PluginMemoryLimit:
        return "plugin.memory_limit";
    case ErrorCase::PluginExitStatus:
        return "plugin.exit_status";
    case ErrorCase::General:
    // These cases fall through to the network phrase check and then to the kind's code.
    case ErrorCase::ContextOverflow:
        break;
    }
    // The network phrases count only for Io errors; the same words in another kind keep that
    // kind's code.
    if (error.kind == ErrorKind::Io &&
        contains_any(lowered, {"cannot reach ", "the connection stalled", "ended unexpectedly"}))
        return "network";
    return std::string(info(error.kind).code);
}

std::string os_error_text(int error_number) {
    return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

std::string os_error_text(std::error_code const& code) {
    // Only generic and system categories are shown as strerror text with the number; other
    // categories use their own message.
    if (code.category() == std::generic_category() || code.category() == std::system_category())
        return os_error_text(code.value());
    return code.message();
}

CoreError core_error_from_io(int error_number) {
    return CoreError::io(os_error_text(error_number));
}

CoreError core_error_from_io(std::error_code const& code) {
    return CoreError::io(os_error_text(code));
}

CoreError last_os_error() {
    return core_error_from_io(errno);
}

CommandError command_error_from(CoreError error) {
    auto code = interface_error_code(error);
    // The code is worked out before anything is moved. Braced members are set in order, so
    // display() reads the error before its fields are moved out.
    return {std::move(code), error.display(), std::move(error.fields)};
}

nlohmann::ordered_json error_fields_json(ErrorFields const& fields) {
    auto json = nlohmann::ordered_json::object();
    for (auto const& field : fields)
        std::visit([&](auto const& value) { json[field.name] = value; }, field.value);
    return json;
}

nlohmann::ordered_json command_error_json(CommandError const& error) {
    nlohmann::ordered_json json;
    json["code"] = error.code;
    json["message"] = error.message;
    // "fields" is left out when there are none.
    if (!error.fields.empty())
        json["fields"] = error_fields_json(error.fields);
    return json;
}

} // namespace quelvarn::core
