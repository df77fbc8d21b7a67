#pragma once
// Reading a command's arguments from the page's argument object under their camelCase keys. Every
// refusal is the framework's own failure text (a JSON string on the page), never a CommandError.
// Pure; any thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <core/error.h>
#include <core/json.h>

namespace quelvarn::desktop::commands {

// The framework's failure: unknown command, missing or ill-typed argument, unregistered state.
struct FrameworkFailure {
    std::string text;
    bool operator==(FrameworkFailure const&) const = default;
};

template <typename T> using ArgResult = std::expected<T, FrameworkFailure>;

FrameworkFailure unknown_command(std::string_view command);
FrameworkFailure missing_argument(std::string_view command, std::string_view key);
FrameworkFailure invalid_argument(std::string_view command, std::string_view key, std::string_view reason);
FrameworkFailure unregistered_state(std::string_view command);

class ArgReader {
public:
    // `args` is viewed, not copied; anything but an object reads as an object without keys.
    ArgReader(std::string_view command, core::Json const& args)
        : m_command(command)
        , m_args(args) {}

    std::string_view command() const { return m_command; }

    // Required kinds refuse an absent key; all kinds refuse a value of the wrong JSON type. For the
    // optional kinds an absent key and JSON null both mean "not given".
    ArgResult<std::string> text(std::string_view key) const;
    ArgResult<std::optional<std::string>> optional_text(std::string_view key) const;
    ArgResult<bool> flag(std::string_view key) const;
    // Not given counts as false.
    ArgResult<bool> optional_flag(std::string_view key) const;
    ArgResult<std::optional<std::uint32_t>> optional_u32(std::string_view key) const;
    ArgResult<std::optional<std::uint64_t>> optional_u64(std::string_view key) const;

    // A record read by its owner's reader; the reader's failure text becomes the refusal's reason.
    template <typename T>
    ArgResult<T> record(std::string_view key, std::function<core::Result<T>(core::Json const&)> const& reader) const {
        auto const* value = present(key);
        if (!value)
            return std::unexpected(missing_argument(m_command, key));
        return read_record(key, *value, reader);
    }
    template <typename T>
    ArgResult<std::optional<T>> optional_record(std::string_view key,
                                                std::function<core::Result<T>(core::Json const&)> const& reader) const {
        auto const* value = present(key);
        if (!value || value->is_null())
            return std::nullopt;
        return read_record(key, *value, reader);
    }

private:
    core::Json const* present(std::string_view key) const;
    template <typename T>
    ArgResult<T> read_record(std::string_view key, core::Json const& value,
                             std::function<core::Result<T>(core::Json const&)> const& reader) const {
        auto read = reader(value);
        if (!read)
            return std::unexpected(invalid_argument(m_command, key, read.error().text));
        return std::move(*read);
    }

    std::string_view m_command;
    core::Json const& m_args;
};

} // namespace quelvarn::desktop::commands
