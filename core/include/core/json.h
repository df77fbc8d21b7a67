#pragma once
// One strict JSON reader for every outside document, and the number forms records need.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <core/error.h>

namespace quelvarn::core {

using Json = nlohmann::json;                // keys come out sorted
using OrderedJson = nlohmann::ordered_json; // keys come out in insertion order

// Arrays and objects nested deeper than this are refused: every record we read needs a handful of levels,
// and copying, writing or comparing a parsed value recurses once per level.
inline constexpr std::size_t kJsonNestingLimit = 512;

// Parses a whole document: refuses a repeated key in any object, trailing text, invalid UTF-8 and nesting
// deeper than kJsonNestingLimit. The failure is InvalidInput with the parser's description.
Result<Json> parse_json_strict(std::string_view text);
Result<OrderedJson> parse_ordered_json_strict(std::string_view text);
// How a repeated key is named: "duplicate key `{}` in JSON", or as a record's field "duplicate field `{}`".
enum class RepeatedKeyText { JsonKey, RecordField };
Result<OrderedJson> parse_ordered_json_strict(std::string_view text, RepeatedKeyText wording);
// The same, except that the object under the top-level member `map_member` is a map whose repeated keys
// are allowed: the later entry wins. Every other object still refuses a repeated key.
Result<OrderedJson> parse_ordered_json_strict_with_map(std::string_view text, std::string_view map_member);

// A float written in its shortest round-trip form as a 32-bit value: 0.95f → 0.95, 0.0f → 0.0.
double shortest_f32(float value);
// A float widened to double, as a reader that stores f32 then writes f64 sees it: 0.7f → 0.699999988079071.
inline double widened_f32(float value) {
    return static_cast<double>(value);
}

// Compact output with the writer's standard escaping; invalid UTF-8 is replaced, never thrown.
template <typename J> std::string dump_compact(J const& json) {
    return json.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// The value, or JSON null when it is absent.
template <typename T> OrderedJson json_or_null(std::optional<T> const& value) {
    return value ? OrderedJson(*value) : OrderedJson(nullptr);
}
// The same with the value written by `write`, e.g. a record's own JSON form.
template <typename T, typename Write> auto json_or_null(std::optional<T> const& value, Write&& write) {
    using Written = decltype(write(*value));
    return value ? write(*value) : Written(nullptr);
}

// Reads an integer of exactly type T: a number without fraction that fits T's range.
template <std::integral T, typename J> Result<T> read_integer(J const& value, std::string_view what) {
    // A number built in code as a signed value still counts when it is not negative.
    if (value.is_number_unsigned() || (value.is_number_integer() && value.template get<std::int64_t>() >= 0)) {
        auto number = value.template get<std::uint64_t>();
        if (number <= static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return static_cast<T>(number);
    } else if constexpr (std::is_signed_v<T>) {
        if (value.is_number_integer()) {
            auto number = value.template get<std::int64_t>();
            if (number >= std::numeric_limits<T>::min())
                return static_cast<T>(number);
        }
    }
    return fail(CoreError::invalid_input(std::string(what) + " must be an integer in range"));
}

// A member that may be missing: nullptr when absent.
template <typename J> J const* find_member(J const& object, std::string_view key) {
    if (!object.is_object())
        return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

} // namespace quelvarn::core
