/*
 * Reads typed values out of a command's JSON arguments and builds the failure messages for bad
 * calls. Every ArgReader reader starts from present() and then checks the type. Required readers
 * fail on an absent key. Optional readers treat an absent key or null as none, or as false for
 * flags. Each failure names the command and the key.
 */
#include <desktop/commands/command_args.h>

#include <limits>

#include <fmt/format.h>

#include <core/text.h>

#include <desktop/state/app_state.h>

namespace quelvarn::desktop::commands {

namespace {

// The message uses the JSON type name of the value actually received.
std::string wrong_type(core::Json const& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", value.type_name(), expected);
}

// Accepts only non-negative integers that fit T, and an absent key or null gives none. Example for
// 32 bits: 4294967296 fails with invalid value: 4294967296, and -3 fails with invalid value: -3.
// 2.5 and the string 7 both fail with the wrong-type message.
template <typename T>
ArgResult<std::optional<T>> read_whole_number(ArgReader const& reader, core::Json const* value, std::string_view key,
                                              std::string_view expected) {
    if (!value || value->is_null())
        return std::nullopt;
    // A parsed document holds non-negative numbers as unsigned; one built in code may hold them signed.
    if (value->is_number_unsigned() || (value->is_number_integer() && value->get<std::int64_t>() >= 0)) {
        auto const number = value->get<std::uint64_t>();
        // The upper bound is the maximum of T, so for 64 bits every unsigned value passes.
        if (number <= std::numeric_limits<T>::max())
            return static_cast<T>(number);
        return std::unexpected(
            invalid_argument(reader.command(), key, fmt::format("invalid value: {}, expected {}", number, expected)));
    }
    if (value->is_number_integer())
        return std::unexpected(
            invalid_argument(reader.command(), key,
                             fmt::format("invalid value: {}, expected {}", value->get<std::int64_t>(), expected)));
    return std::unexpected(invalid_argument(reader.command(), key, wrong_type(*value, expected)));
}

} // namespace

FrameworkFailure unknown_command(std::string_view command) {
    return {fmt::format("unknown command: {}", core::excerpt(command))};
}

FrameworkFailure missing_argument(std::string_view command, std::string_view key) {
    return {fmt::format("command {} is missing the required argument {}", command, key)};
}

FrameworkFailure invalid_argument(std::string_view command, std::string_view key, std::string_view reason) {
    return {fmt::format("invalid argument {} for command {}: {}", key, command, reason)};
}

FrameworkFailure unregistered_state(std::string_view command) {
    return {fmt::format("command {} cannot read its argument state: {} is not registered", command,
                        state::kAppStateTypePath)};
}

// Returns a null pointer when the key is absent; a key that is present but holds null still
// returns its value.
core::Json const* ArgReader::present(std::string_view key) const {
    return core::find_member(m_args, key);
}

ArgResult<std::string> ArgReader::text(std::string_view key) const {
    auto const* value = present(key);
    if (!value)
        return std::unexpected(missing_argument(m_command, key));
    // A null value counts as present here, so it fails as the wrong type rather than as missing.
    if (!value->is_string())
        return std::unexpected(invalid_argument(m_command, key, wrong_type(*value, "a string")));
    return value->get<std::string>();
}

ArgResult<std::optional<std::string>> ArgReader::optional_text(std::string_view key) const {
    auto const* value = present(key);
    if (!value || value->is_null())
        return std::nullopt;
    if (!value->is_string())
        return std::unexpected(invalid_argument(m_command, key, wrong_type(*value, "a string")));
    return value->get<std::string>();
}

// Required: an absent key fails, and so does null, because null is not a boolean.
ArgResult<bool> ArgReader::flag(std::string_view key) const {
    auto const* value = present(key);
    if (!value)
        return std::unexpected(missing_argument(m_command, key));
    if (!value->is_boolean())
        return std::unexpected(invalid_argument(m_command, key, wrong_type(*value, "a boolean")));
    return value->get<bool>();
}

ArgResult<bool> ArgReader::optional_flag(std::string_view key) const {
    auto const* value = present(key);
    // Absent or null reads as false, so a caller cannot tell an omitted flag from an explicit
    // false.
    if (!value || value->is_null())
        return false;
    if (!value->is_boolean())
        return std::unexpected(invalid_argument(m_command, key, wrong_type(*value, "a boolean")));
    return value->get<bool>();
}

ArgResult<std::optional<std::uint32_t>> ArgReader::optional_u32(std::string_view key) const {
    return read_whole_number<std::uint32_t>(*this, present(key), key, "a non-negative 32-bit integer");
}

ArgResult<std::optional<std::uint64_t>> ArgReader::optional_u64(std::string_view key) const {
    return read_whole_number<std::uint64_t>(*this, present(key), key, "a non-negative 64-bit integer");
}

} // namespace quelvarn::desktop::commands
