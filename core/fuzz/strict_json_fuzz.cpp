// Feeds arbitrary bytes to the strict JSON readers. Whatever they accept must be nested no deeper than the
// limit, copy, compare, write and read back to the same text, and survive the typed integer reads;
// whatever they refuse is invalid input.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <core/json.h>

namespace {

using quelvarn::core::ErrorKind;
using quelvarn::core::Json;

void check(bool holds) {
    if (!holds)
        __builtin_trap();
}

// Depth is bounded by the reader's nesting limit, so recursion is safe here.
void read_every_value(Json const& value, std::size_t depth) {
    if (value.is_structured())
        check(++depth <= quelvarn::core::kJsonNestingLimit);
    if (value.is_number()) {
        (void)quelvarn::core::read_integer<std::uint8_t>(value, "n");
        (void)quelvarn::core::read_integer<std::int32_t>(value, "n");
        (void)quelvarn::core::read_integer<std::uint64_t>(value, "n");
        (void)quelvarn::core::read_integer<std::int64_t>(value, "n");
        return;
    }
    if (value.is_object()) {
        for (auto const& [key, member] : value.items()) {
            check(quelvarn::core::find_member(value, key) == &member);
            read_every_value(member, depth);
        }
        return;
    }
    if (value.is_array())
        for (auto const& element : value)
            read_every_value(element, depth);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    auto plain = quelvarn::core::parse_json_strict(text);
    auto ordered = quelvarn::core::parse_ordered_json_strict(text);
    auto mapped = quelvarn::core::parse_ordered_json_strict_with_map(text, "plugins");
    // The map form only adds repeated keys in one member, so it accepts at least what the others do.
    check(plain.has_value() == ordered.has_value());
    check(!ordered || mapped);
    if (!mapped) {
        check(mapped.error().kind == ErrorKind::InvalidInput && !mapped.error().text.empty());
        return 0;
    }
    if (!plain) {
        check(plain.error().kind == ErrorKind::InvalidInput && !plain.error().text.empty());
        return 0;
    }

    Json const copy = *plain;
    check(copy == *plain);
    read_every_value(copy, 0);

    // Written and read again, the document comes out the same (a non-finite number is written as null
    // the first time and stays null).
    auto const written = quelvarn::core::dump_compact(*ordered);
    auto again = quelvarn::core::parse_ordered_json_strict(written);
    check(again.has_value());
    check(quelvarn::core::dump_compact(*again) == written);
    return 0;
}
