#pragma once
// The one logging facade: structured records (target, message, named fields) through a per-target
// filter to standard error and the log file; tests capture records in memory. Any thread may log.

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelvarn::core {

// Ordered from most to least severe; Trace exists only so "trace" directives parse.
enum class LogLevel { Off, Error, Warn, Info, Debug, Trace };

std::string_view log_level_name(LogLevel level); // "ERROR", "WARN", …

struct LogField {
    std::string name;
    std::string value;

    LogField(std::string_view field_name, std::string_view field_value)
        : name(field_name)
        , value(field_value) {}
    LogField(std::string_view field_name, char const* field_value)
        : name(field_name)
        , value(field_value) {}
    LogField(std::string_view field_name, std::string const& field_value)
        : name(field_name)
        , value(field_value) {}
    LogField(std::string_view field_name, std::filesystem::path const& field_value);
    LogField(std::string_view field_name, bool field_value)
        : name(field_name)
        , value(field_value ? "true" : "false") {}
    template <std::integral T>
    requires(!std::same_as<T, bool>) LogField(std::string_view field_name, T field_value)
        : name(field_name)
        , value(std::to_string(field_value)) {}
};

struct LogRecord {
    LogLevel level;
    std::string target;
    std::string message;
    std::vector<LogField> fields;

    std::string const* field(std::string_view name) const;
};

// Per-target levels; the longest matching target prefix decides, a bare level is the default.
class LogFilter {
public:
    struct Directive {
        std::optional<std::string> target;
        LogLevel level;
    };

    // Parses a comma-separated directive list; empty when any directive is invalid.
    static std::optional<LogFilter> parse(std::string_view text);
    static LogFilter default_filter(); // "quelvarn=info,warn"

    void add(Directive directive) { m_directives.push_back(std::move(directive)); }
    bool enabled(LogLevel level, std::string_view target) const;

private:
    std::vector<Directive> m_directives;
};

// The plug-in runtime's guest output reaches the log only through the host's own log function.
inline constexpr std::string_view kPluginGuestLogTarget = "quelvarn_plugin_host::guest";

// The filter for a value of QUELVARN_LOG (absent or invalid → the default), with the guest target off.
LogFilter build_log_filter(std::optional<std::string_view> value);

struct LogOutputs {
    LogFilter filter;
    bool colour = true;
    std::optional<std::filesystem::path> file; // appended to when it opens
};

// Installs the process-wide outputs; returns false (and changes nothing) when already installed.
bool install_logging(LogOutputs outputs);

bool log_enabled(LogLevel level, std::string_view target);
void log(LogLevel level, std::string_view target, std::string_view message,
         std::initializer_list<LogField> fields = {});

inline void log_error(std::string_view target, std::string_view message, std::initializer_list<LogField> fields = {}) {
    log(LogLevel::Error, target, message, fields);
}
inline void log_warn(std::string_view target, std::string_view message, std::initializer_list<LogField> fields = {}) {
    log(LogLevel::Warn, target, message, fields);
}
inline void log_info(std::string_view target, std::string_view message, std::initializer_list<LogField> fields = {}) {
    log(LogLevel::Info, target, message, fields);
}
inline void log_debug(std::string_view target, std::string_view message, std::initializer_list<LogField> fields = {}) {
    log(LogLevel::Debug, target, message, fields);
}

// The line body both outputs write after the time stamp and level: "target: message a=1 b=two".
std::string format_log_body(LogRecord const& record);

// Keeps every record logged while it lives (all levels, whatever the filter), for tests.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(LogCapture const&) = delete;
    LogCapture& operator=(LogCapture const&) = delete;

    std::vector<LogRecord> records() const;
    // The first record with this message, if any.
    std::optional<LogRecord> find(std::string_view message) const;
    bool contains(std::string_view message) const { return find(message).has_value(); }
};

} // namespace quelvarn::core
