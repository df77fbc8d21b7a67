/*
 * Formats and routes log records. install_logging builds one spdlog logger for standard error and
 * optionally a file, and publishes it with its LogFilter as an immutable Installed snapshot
 * through atomic shared_ptr operations, so log reads it without a lock. log builds a LogRecord
 * when the filter allows the level or a capture is active, sends the formatted body to spdlog and
 * the structured record to the capture buffer. LogCapture objects share one static buffer, guarded
 * by g_capture_mutex and counted by depth.
 */
#include <core/log.h>

#include <atomic>
#include <memory>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <core/text.h>

namespace quelvarn::core {

namespace {

// Published once and never changed; each reader holds its own shared_ptr copy, so the snapshot
// stays valid for the whole call.
struct Installed {
    LogFilter filter;
    std::shared_ptr<spdlog::logger> logger;
};

// g_install_mutex only serialises install_logging; readers use atomic_load instead.
std::mutex g_install_mutex;
std::shared_ptr<Installed const> g_installed; // read with atomic_load
std::mutex g_capture_mutex;
// g_capture points at LogCapture's static storage while any capture is alive, g_capturing mirrors
// that as a flag log can test without the mutex, and g_capture_depth counts live captures; all
// three change only under g_capture_mutex.
std::vector<LogRecord>* g_capture = nullptr;
std::atomic<bool> g_capturing = false;
int g_capture_depth = 0;

spdlog::level::level_enum spdlog_level(LogLevel level) {
    switch (level) {
    case LogLevel::Error:
        return spdlog::level::err;
    case LogLevel::Warn:
        return spdlog::level::warn;
    case LogLevel::Info:
        return spdlog::level::info;
    case LogLevel::Debug:
        return spdlog::level::debug;
    case LogLevel::Trace:
        return spdlog::level::trace;
    case LogLevel::Off:
        return spdlog::level::off;
    }
    return spdlog::level::off;
}

// Our own upper-case level names instead of spdlog's "warning"/"error".
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    // Names are padded to five characters so messages line up; any level without a case, such as
    // critical, prints as TRACE.
    void format(spdlog::details::log_msg const& message, std::tm const&, spdlog::memory_buf_t& dest) override {
        std::string_view name;
        switch (message.level) {
        case spdlog::level::err:
            name = "ERROR";
            break;
        case spdlog::level::warn:
            name = " WARN";
            break;
        case spdlog::level::info:
            name = " INFO";
            break;
        case spdlog::level::debug:
            name = "DEBUG";
            break;
        default:
            name = "TRACE";
            break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    // spdlog copies custom flags through clone when it copies the formatter, so each copy gets its
    // own instance.
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    formatter->add_flag<LevelFlag>('*');
    // A UTC timestamp with microseconds and a trailing Z, then the level from the '*' flag inside
    // %^...%$ so only the level is coloured, then the body.
    formatter->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
    return formatter;
}

// A value with blanks, quotes, '=' or control characters is quoted, so a record stays one line.
bool needs_quotes(std::string_view value) {
    // Empty values are quoted too, so `name=` shows as `name=""` instead of vanishing; a control
    // character is detected by escaping changing the text.
    if (value.empty() || value.find_first_of(" \"=") != std::string_view::npos)
        return true;
    return escape_control_characters(value) != value;
}

void append_quoted(std::string& out, std::string_view value) {
    out += '"';
    // Quotes are escaped before control characters, and the result is wrapped in double quotes.
    out += escape_control_characters(escape_quotes(value));
    out += '"';
}

} // namespace

// Unpadded names, unlike LevelFlag's; a value outside the enum gives an empty view.
std::string_view log_level_name(LogLevel level) {
    switch (level) {
    case LogLevel::Off:
        return "OFF";
    case LogLevel::Error:
        return "ERROR";
    case LogLevel::Warn:
        return "WARN";
    case LogLevel::Info:
        return "INFO";
    case LogLevel::Debug:
        return "DEBUG";
    case LogLevel::Trace:
        return "TRACE";
    }
    return "";
}

// A path is stored as its native string.
LogField::LogField(std::string_view field_name, std::filesystem::path const& field_value)
    : name(field_name)
    , value(field_value.string()) {}

// Linear search returning the first field of that name, or nullptr; the pointer stays valid while
// the record and its fields are unchanged.
std::string const* LogRecord::field(std::string_view name) const {
    for (auto const& entry : fields)
        if (entry.name == name)
            return &entry.value;
    return nullptr;
}

// Produces `target: message name=value ...`: target `app`, message `ready`, and fields port=80 and
// dir=`a b` give `app: ready port=80 dir="a b"`. Field names are written as given.
std::string format_log_body(LogRecord const& record) {
    std::string body = record.target;
    body += ": ";
    // Messages can carry text from outside (a plug-in's, a server's); escaped, it cannot drive the
    // terminal that shows standard error.
    body += escape_control_characters(record.message);
    for (auto const& field : record.fields) {
        body += ' ';
        body += field.name;
        body += '=';
        if (needs_quotes(field.value))
            append_quoted(body, field.value);
        else
            body += field.value;
    }
    return body;
}

// Returns false, changing nothing, once logging is installed; the mutex stops two first calls from
// both building loggers.
bool install_logging(LogOutputs outputs) {
    std::lock_guard lock(g_install_mutex);
    if (std::atomic_load(&g_installed))
        return false;
    std::vector<spdlog::sink_ptr> sinks;
    auto stderr_sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(
        outputs.colour ? spdlog::color_mode::automatic : spdlog::color_mode::never);
    sinks.push_back(stderr_sink);
    if (outputs.file) {
        try {
            // The file is appended to, not truncated; if it cannot be opened, only standard error
            // is used.
            sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(outputs.file->string(), false));
        } catch (spdlog::spdlog_ex const&) {
            // No file output; standard error alone, silently.
        }
    }
    auto logger = std::make_shared<spdlog::logger>("quelvarn", sinks.begin(), sinks.end());
    logger->set_formatter(make_formatter());
    // The logger passes every level, leaving the choice to LogFilter, and flush_on(trace) flushes
    // after every record.
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    // Until this store, log and log_enabled see no snapshot and treat the outputs as off.
    std::atomic_store(&g_installed, std::shared_ptr<Installed const>(
                                        std::make_shared<Installed>(Installed{std::move(outputs.filter), logger})));
    return true;
}

bool log_enabled(LogLevel level, std::string_view target) {
    // While a capture is active every level counts as enabled, so callers build records the
    // capture can see even where the outputs would drop them.
    if (g_capturing.load(std::memory_order_relaxed))
        return true;
    auto installed = std::atomic_load(&g_installed);
    return installed && installed->filter.enabled(level, target);
}

void log(LogLevel level, std::string_view target, std::string_view message, std::initializer_list<LogField> fields) {
    auto installed = std::atomic_load(&g_installed);
    bool to_outputs = installed && installed->filter.enabled(level, target);
    bool to_capture = g_capturing.load(std::memory_order_relaxed);
    if (!to_outputs && !to_capture)
        return;
    // Built once for both destinations; the fields are copied out of the initializer list.
    LogRecord record{level, std::string(target), std::string(message), std::vector<LogField>(fields)};
    if (to_outputs)
        installed->logger->log(spdlog_level(level), "{}", format_log_body(record));
    if (to_capture) {
        std::lock_guard lock(g_capture_mutex);
        // The flag was read without the lock, so the capture may have ended since; g_capture is
        // checked again under the mutex.
        if (g_capture)
            g_capture->push_back(std::move(record));
    }
}

// Captures may nest (a helper's capture inside a test's): they share one buffer, which lives
// until the outermost capture ends.
LogCapture::LogCapture() {
    std::lock_guard lock(g_capture_mutex);
    // Only the outermost capture clears storage and turns capturing on; nested ones only count, so
    // an inner capture also sees the outer one's earlier records.
    static std::vector<LogRecord> storage;
    if (g_capture_depth++ == 0) {
        storage.clear();
        g_capture = &storage;
        g_capturing = true;
    }
}

LogCapture::~LogCapture() {
    std::lock_guard lock(g_capture_mutex);
    // The last capture to end turns capturing off and empties the buffer, so no records outlive
    // the outermost capture.
    if (--g_capture_depth == 0) {
        g_capturing = false;
        g_capture->clear();
        g_capture = nullptr;
    }
}

// A copy taken under the lock, empty when no capture is active.
std::vector<LogRecord> LogCapture::records() const {
    std::lock_guard lock(g_capture_mutex);
    return g_capture ? *g_capture : std::vector<LogRecord>{};
}

// The first record whose message matches exactly, copied out; fields are not compared.
std::optional<LogRecord> LogCapture::find(std::string_view message) const {
    std::lock_guard lock(g_capture_mutex);
    if (!g_capture)
        return std::nullopt;
    for (auto const& record : *g_capture)
        if (record.message == message)
            return record;
    return std::nullopt;
}

} // namespace quelvarn::core
