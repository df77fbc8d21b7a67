/*
 * Parses and applies log filters: a comma-separated list of directives, each a bare level as the
 * default, a bare target for everything under it, or target=level. enabled picks the directive
 * whose target is the longest prefix of the record's target, otherwise the bare levels, and lets a
 * level through if it is no more verbose than the chosen one. build_log_filter falls back to a
 * default and always adds a directive turning the plug-in guest target off.
 */
#include <core/log.h>

#include <algorithm>
#include <cctype>

#include <core/text.h>

namespace quelvarn::core {

namespace {

// Case-insensitive; `warning` is accepted as another spelling of warn.
std::optional<LogLevel> parse_level(std::string_view text) {
    auto const lowered = ascii_lower(text);
    if (lowered == "off")
        return LogLevel::Off;
    if (lowered == "error")
        return LogLevel::Error;
    if (lowered == "warn" || lowered == "warning")
        return LogLevel::Warn;
    if (lowered == "info")
        return LogLevel::Info;
    if (lowered == "debug")
        return LogLevel::Debug;
    if (lowered == "trace")
        return LogLevel::Trace;
    return std::nullopt;
}

// Only letters, digits, '_', ':' and '-', e.g. `quelvarn_core::probe_cache`; an item with any
// other character makes the whole filter invalid.
bool valid_target(std::string_view target) {
    if (target.empty())
        return false;
    return std::ranges::all_of(target,
                               [](unsigned char c) { return std::isalnum(c) || c == '_' || c == ':' || c == '-'; });
}

std::string_view trim_ascii(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

} // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
    LogFilter filter;
    while (!text.empty()) {
        auto comma = text.find(',');
        // Items are trimmed of ASCII blanks, and empty ones, as in `info,,debug` or after a
        // trailing comma, are skipped.
        auto item = trim_ascii(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (item.empty())
            continue;
        auto equals = item.find('=');
        if (equals == std::string_view::npos) {
            if (auto level = parse_level(item)) {
                filter.add({std::nullopt, *level});
                continue;
            }
            // A bare target enables everything under it.
            if (!valid_target(item))
                return std::nullopt;
            filter.add({std::string(item), LogLevel::Trace});
            continue;
        }
        auto target = trim_ascii(item.substr(0, equals));
        // For `quelvarn = debug` both sides are trimmed, giving target `quelvarn` at Debug; an
        // empty target, a second '=' or an unknown level rejects the whole text.
        auto level = parse_level(trim_ascii(item.substr(equals + 1)));
        if (!valid_target(target) || !level)
            return std::nullopt;
        filter.add({std::string(target), *level});
    }
    return filter;
}

LogFilter LogFilter::default_filter() {
    // The dereference relies on this fixed text parsing: targets starting with `quelvarn` at info,
    // everything else at warn.
    return *parse("quelvarn=info,warn");
}

bool LogFilter::enabled(LogLevel level, std::string_view target) const {
    // No directive at all lets only errors through.
    LogLevel allowed = LogLevel::Error;
    std::size_t best_length = 0;
    bool have_target_match = false;
    bool have_default = false;
    // Bare levels count only until a target directive matches; after that they are ignored.
    for (auto const& directive : m_directives) {
        if (!directive.target) {
            if (!have_target_match) {
                // Among several bare levels, the most verbose wins, so their order does not matter.
                allowed = have_default ? std::max(allowed, directive.level) : directive.level;
                have_default = true;
            }
            continue;
        }
        // A plain prefix test, so `quelvarn` also matches `quelvarn_core::thread`.
        if (!target.starts_with(*directive.target))
            continue;
        auto length = directive.target->size();
        // The longest matching target wins and equal lengths take the more verbose level: with
        // `quelvarn=info,quelvarn_core=debug`, `quelvarn_core::thread` gets debug and
        // `quelvarn_cli` gets info.
        if (!have_target_match || length > best_length) {
            allowed = directive.level;
            best_length = length;
            have_target_match = true;
        } else if (length == best_length) {
            allowed = std::max(allowed, directive.level);
        }
    }
    // A level passes when it is no more verbose than the allowed one: info passes under an allowed
    // debug, but debug does not pass under info.
    return level != LogLevel::Off && level <= allowed;
}

// A missing or unparsable value falls back to the default filter instead of failing, and the guest
// directive is added in both cases.
LogFilter build_log_filter(std::optional<std::string_view> value) {
    std::optional<LogFilter> parsed;
    if (value)
        parsed = LogFilter::parse(*value);
    LogFilter filter = parsed ? std::move(*parsed) : LogFilter::default_filter();
    filter.add({std::string(kPluginGuestLogTarget), LogLevel::Off});
    return filter;
}

} // namespace quelvarn::core
