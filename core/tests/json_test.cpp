/*
 * Tests the strict JSON readers. They refuse duplicate keys at any depth, trailing text, invalid
 * UTF-8 and empty input, and they shorten long quotes in their errors. Integers read only when
 * they fit the requested type, and floats print in a shortest or a widened form. Nesting is capped
 * at 512 levels. A variant lets one named top-level member hold a map whose repeated keys are
 * allowed, with the later value kept.
 */
#include <core/json.h>

#include <gtest/gtest.h>

using namespace quelvarn::core;

TEST(StrictJson, RefusesWhatTheLenientReaderAccepts) {
    // The plain and the ordered reader must both refuse each of these, and the plain one with
    // invalid_input. A duplicate key counts inside nested objects and inside arrays too.
    std::string_view const refused[] = {
        R"({"a":1,"a":2})",
        R"({"outer":{"k":1,"k":1}})",
        R"([{"k":1,"k":2}])",
        R"({"a":1} trailing)",
        R"({"a":1}{})",
        "{\"a\":\"\xff\"}",
        "",
    };
    for (auto text : refused) {
        SCOPED_TRACE(text);
        auto parsed = parse_json_strict(text);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().kind, ErrorKind::InvalidInput);
        EXPECT_FALSE(parse_ordered_json_strict(text).has_value());
    }
    // The same key in sibling objects is fine.
    EXPECT_TRUE(parse_json_strict(R"([{"k":1},{"k":2}])").has_value());
    // The ordered reader keeps the members in input order when dumped.
    auto ordered = parse_ordered_json_strict(R"({"b":1,"a":2})");
    ASSERT_TRUE(ordered.has_value());
    EXPECT_EQ(dump_compact(*ordered), R"({"b":1,"a":2})");
}

// Refusals quote keys and the token the reader stopped in only in part.
TEST(StrictJson, RefusalsQuoteTheInputShortened) {
    // For a 1 MiB key, the duplicate-key error quotes 200 characters plus an ellipsis. The "last
    // read" token is also cut to 200 characters: the opening quote plus 199 "k". The whole message
    // stays under 512 bytes.
    std::string const long_text(1 << 20, 'k');
    std::string const cut = std::string(200, 'k') + "\u2026";
    auto repeated = parse_json_strict("{\"" + long_text + "\":1,\"" + long_text + "\":2}");
    ASSERT_FALSE(repeated.has_value());
    EXPECT_EQ(repeated.error().text, "duplicate key `" + cut + "` in JSON");
    auto unterminated = parse_json_strict("[\"" + long_text);
    ASSERT_FALSE(unterminated.has_value());
    EXPECT_TRUE(unterminated.error().text.ends_with("; last read: '\"" + std::string(199, 'k') + "\u2026'"))
        << unterminated.error().text.substr(0, 300);
    EXPECT_LT(unterminated.error().text.size(), 512u);
}

TEST(StrictJson, IntegersAreReadByExactWidth) {
    // A value must be an integer that fits the target type. 255 fits uint8 but 256 does not. -1 is
    // refused for unsigned types. 1.5 is refused for any integer type. 18446744073709551615 fits
    // only uint64.
    auto json =
        *parse_json_strict(R"({"small":255,"big":256,"negative":-1,"fraction":1.5,"huge":18446744073709551615})");
    EXPECT_EQ(read_integer<std::uint8_t>(json["small"], "small").value(), 255);
    EXPECT_FALSE(read_integer<std::uint8_t>(json["big"], "big").has_value());
    EXPECT_FALSE(read_integer<std::uint32_t>(json["negative"], "negative").has_value());
    EXPECT_EQ(read_integer<std::int32_t>(json["negative"], "negative").value(), -1);
    EXPECT_FALSE(read_integer<std::int64_t>(json["fraction"], "fraction").has_value());
    EXPECT_FALSE(read_integer<std::int64_t>(json["huge"], "huge").has_value());
    EXPECT_EQ(read_integer<std::uint64_t>(json["huge"], "huge").value(), 18446744073709551615ull);
}

TEST(FloatForms, ShortestAndWidened) {
    struct Case {
        float value;
        std::string_view shortest;
        std::string_view widened;
    };
    // shortest_f32 prints the short decimal form, "0.95". widened_f32 carries the float's binary
    // value into a double, so its rounding error shows, as in 0.949999988079071. Whole values keep
    // ".0" in both forms.
    Case const cases[] = {
        {0.95f, "0.95", "0.949999988079071"}, {0.0f, "0.0", "0.0"},
        {0.7f, "0.7", "0.699999988079071"},   {1.0f, "1.0", "1.0"},
        {1.1f, "1.1", "1.100000023841858"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.shortest);
        EXPECT_EQ(Json(shortest_f32(c.value)).dump(), c.shortest);
        EXPECT_EQ(Json(widened_f32(c.value)).dump(), c.widened);
    }
}

TEST(StrictJson, NonNegativeSignedValuesReadAsUnsigned) {
    // Values built in code are stored signed. 9 still reads as unsigned because it is not
    // negative, while -9 reads only as a signed type.
    Json built{{"n", 9}, {"m", -9}};
    EXPECT_EQ(read_integer<std::uint8_t>(built["n"], "n").value(), 9);
    EXPECT_FALSE(read_integer<std::uint8_t>(built["m"], "m").has_value());
    EXPECT_EQ(read_integer<std::int8_t>(built["m"], "m").value(), -9);
}

TEST(StrictJson, LongArraysOfObjectsParse) {
    // 20000 small objects in one flat array must parse, and the array's size gives the count.
    std::string text = "[";
    for (int i = 0; i < 20000; ++i)
        text += (i ? "," : "") + std::string(R"({"role":"user","content":"x"})");
    text += "]";
    auto parsed = parse_json_strict(text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->size(), 20000u);
}

TEST(StrictJson, NamedMapAcceptsRepeatedKeysLaterWins) {
    // Inside "plugins", a repeated key is accepted. The later value wins but stays at the first
    // key's position, before "b".
    auto parsed = parse_ordered_json_strict_with_map(R"({"plugins":{"a":{"x":1},"b":2,"a":{"x":3}}})", "plugins");
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
    EXPECT_EQ(dump_compact(*parsed), R"({"plugins":{"a":{"x":3},"b":2}})");
    // Refused: "plugins" itself repeated, duplicates inside a map value, duplicates under another
    // member, and a "plugins" key nested in an array. Only the top-level member is read as a map.
    std::string_view const refused[] = {
        R"({"plugins":{},"plugins":{}})",
        R"({"plugins":{"a":{"x":1,"x":2}}})",
        R"({"other":{"a":1,"a":2}})",
        R"({"list":[{"plugins":{"a":1,"a":2}}]})",
    };
    for (auto text : refused) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_ordered_json_strict_with_map(text, "plugins").has_value());
    }
}

namespace {

std::string repeated(std::string_view piece, std::size_t times) {
    std::string text;
    text.reserve(piece.size() * times);
    for (std::size_t index = 0; index < times; ++index)
        text += piece;
    return text;
}

// `depth` containers, each holding the next; objects and arrays alternate when `mixed`.
std::string nested(std::size_t depth, bool mixed) {
    std::string text;
    for (std::size_t level = 0; level < depth; ++level)
        text += mixed && level % 2 == 1 ? R"({"k":)" : "[";
    text += "1";
    for (std::size_t level = depth; level-- > 0;)
        text += mixed && level % 2 == 1 ? "}" : "]";
    return text;
}

} // namespace

// All three readers must agree. 512 levels are accepted, and 513 are refused with the same depth
// error. 200000 open objects with no closers fail on depth, not on the missing ends. In the map
// case, the outer object, the "plugins" map and nested(511) add up to 513 levels.
TEST(StrictJson, NestingIsLimited) {
    std::string const too_deep = "JSON nested more than 512 levels deep";
    struct Case {
        std::string name;
        std::string text;
        bool accepted;
    };
    Case const cases[] = {
        {"512 arrays", nested(512, false), true},
        {"512 mixed", nested(512, true), true},
        {"513 arrays", nested(513, false), false},
        {"513 mixed", nested(513, true), false},
        {"200000 arrays", nested(200000, false), false},
        {"200000 mixed", nested(200000, true), false},
        // Refused at the limit, before the missing ends are noticed.
        {"200000 open objects", repeated(R"({"k":)", 200000), false},
        {"deep inside a map member", R"({"plugins":{"a":)" + nested(511, true) + "}}", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto plain = parse_json_strict(c.text);
        auto ordered = parse_ordered_json_strict(c.text);
        auto mapped = parse_ordered_json_strict_with_map(c.text, "plugins");
        for (bool parsed : {plain.has_value(), ordered.has_value(), mapped.has_value()})
            EXPECT_EQ(parsed, c.accepted);
        if (c.accepted) {
            // The deepest accepted value survives a copy and a write.
            auto copy = *ordered;
            EXPECT_EQ(dump_compact(copy), c.text);
            continue;
        }
        for (auto const* error : {&plain.error(), &ordered.error(), &mapped.error()})
            EXPECT_EQ(*error, CoreError::invalid_input(too_deep));
    }
}
