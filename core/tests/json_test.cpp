#include <core/json.h>

#include <gtest/gtest.h>

using namespace quelvarn::core;

TEST(StrictJson, RefusesWhatTheLenientReaderAccepts) {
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
    auto ordered = parse_ordered_json_strict(R"({"b":1,"a":2})");
    ASSERT_TRUE(ordered.has_value());
    EXPECT_EQ(dump_compact(*ordered), R"({"b":1,"a":2})");
}

TEST(StrictJson, IntegersAreReadByExactWidth) {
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
    Json built{{"n", 9}, {"m", -9}};
    EXPECT_EQ(read_integer<std::uint8_t>(built["n"], "n").value(), 9);
    EXPECT_FALSE(read_integer<std::uint8_t>(built["m"], "m").has_value());
    EXPECT_EQ(read_integer<std::int8_t>(built["m"], "m").value(), -9);
}

TEST(StrictJson, LongArraysOfObjectsParse) {
    std::string text = "[";
    for (int i = 0; i < 20000; ++i)
        text += (i ? "," : "") + std::string(R"({"role":"user","content":"x"})");
    text += "]";
    auto parsed = parse_json_strict(text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->size(), 20000u);
}

TEST(StrictJson, NamedMapAcceptsRepeatedKeysLaterWins) {
    auto parsed = parse_ordered_json_strict_with_map(R"({"plugins":{"a":{"x":1},"b":2,"a":{"x":3}}})", "plugins");
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
    EXPECT_EQ(dump_compact(*parsed), R"({"plugins":{"a":{"x":3},"b":2}})");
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
