#pragma once
// Failures are values: every fallible operation returns Result<T>.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quelvarn::core {

enum class ErrorKind {
    NotFound,
    InvalidInput,
    PermissionDenied,
    Unsupported,
    InsufficientMemory,
    Storage,
    Plugin,
    Runtime,
    Io,
};

// A finer name for the failures that callers handle on their own; the kind still decides the display
// prefix and the interface code.
enum class ErrorCase {
    General,
    ContextOverflow,   // the text does not fit the model's context window
    Unreachable,       // a server (the hub, a download host, the update server) gave no usable answer
    DamagedModel,      // an installed model's file failed its checksum or size, or does not read as GGUF
    PluginTimeLimit,   // a plug-in call ran past its time limit and was stopped
    PluginMemoryLimit, // a plug-in call went over its memory ceiling
    PluginExitStatus,  // a plug-in call ended with a non-zero status and no error text of its own
};

// One fact the page words a failure's cause with in the user's language, where the text is English: a
// reason word ("no_address"), a host name, an HTTP status, a number of seconds or bytes; or the model a
// damaged-file failure is about ("model_id").
struct ErrorField {
    std::string name;
    std::variant<std::string, std::int64_t> value;
    bool operator==(ErrorField const&) const = default;
};
using ErrorFields = std::vector<ErrorField>;

struct CoreError {
    ErrorKind kind;
    std::string text;
    ErrorCase error_case = ErrorCase::General;
    ErrorFields fields = {};

    static CoreError not_found(std::string text) { return {ErrorKind::NotFound, std::move(text)}; }
    static CoreError invalid_input(std::string text) { return {ErrorKind::InvalidInput, std::move(text)}; }
    static CoreError permission_denied(std::string text) { return {ErrorKind::PermissionDenied, std::move(text)}; }
    static CoreError unsupported(std::string text) { return {ErrorKind::Unsupported, std::move(text)}; }
    static CoreError insufficient_memory(std::string text) { return {ErrorKind::InsufficientMemory, std::move(text)}; }
    static CoreError storage(std::string text) { return {ErrorKind::Storage, std::move(text)}; }
    static CoreError plugin(std::string text) { return {ErrorKind::Plugin, std::move(text)}; }
    static CoreError runtime(std::string text) { return {ErrorKind::Runtime, std::move(text)}; }
    static CoreError io(std::string text) { return {ErrorKind::Io, std::move(text)}; }
    // The one way to report a server that could not be reached (no connection, TLS, a time-out, an error
    // status): an I/O failure whose interface code is "network", whatever its wording.
    static CoreError unreachable(std::string text) { return {ErrorKind::Io, std::move(text), ErrorCase::Unreachable}; }

    // The same failure with one more fact for the page; a field of that name is replaced.
    CoreError with(std::string name, std::variant<std::string, std::int64_t> value) &&;
    CoreError with_fields(ErrorFields const& more) &&;

    // "storage error: {text}" and so on.
    std::string display() const;
    bool operator==(CoreError const&) const = default;
};

// std::expected with a CoreError, as a type of its own so that a dropped failure warns: GCC 12's
// std::expected is not [[nodiscard]]. Converts both ways with std::expected<T, CoreError>.
template <typename T> class [[nodiscard]] Result : public std::expected<T, CoreError> {
public:
    using Base = std::expected<T, CoreError>;
    using Base::Base;
    Result() = default;
    Result(Base const& other)
        : Base(other) {}
    Result(Base&& other)
        : Base(std::move(other)) {}
};
using Status = Result<void>;

inline std::unexpected<CoreError> fail(CoreError error) {
    return std::unexpected(std::move(error));
}

// The code the page uses to choose its wording: "disk_full" and "network" (an unreachable server, or an
// I/O text naming a lost connection) override the kind's own, and so do the cases the page words on their
// own: "model_damaged", and "plugin.time_limit", "plugin.memory_limit" and "plugin.exit_status".
std::string interface_error_code(CoreError const& error);

// An operating-system failure as text: "{description} (os error {number})".
std::string os_error_text(int error_number);
std::string os_error_text(std::error_code const& code);
CoreError core_error_from_io(int error_number);
CoreError core_error_from_io(std::error_code const& code);
// The errno of the calling thread, captured at once.
CoreError last_os_error();

struct CommandError {
    std::string code;
    std::string message;
    ErrorFields fields = {};
    bool operator==(CommandError const&) const = default;
};

CommandError command_error_from(CoreError error);
// {code, message}, and "fields" (an object) after them when the failure has any.
nlohmann::ordered_json command_error_json(CommandError const& error);
// The "fields" object alone: {} when there are none.
nlohmann::ordered_json error_fields_json(ErrorFields const& fields);

} // namespace quelvarn::core

// Unwraps a Result or returns its failure from the enclosing function.
#define TRY(expr)                                                                                                      \
    __extension__({                                                                                                    \
        auto&& try_result_ = (expr);                                                                                   \
        if (!try_result_.has_value()) [[unlikely]]                                                                     \
            return std::unexpected(std::move(try_result_).error());                                                    \
        std::move(try_result_).value();                                                                                \
    })

// For Status (void) results.
#define TRY_VOID(expr)                                                                                                 \
    do {                                                                                                               \
        auto&& try_result_ = (expr);                                                                                   \
        if (!try_result_.has_value()) [[unlikely]]                                                                     \
            return std::unexpected(std::move(try_result_).error());                                                    \
    } while (false)
