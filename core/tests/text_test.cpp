/*
 * Tests the UTF-8 text helpers. They count and cut by Unicode scalars rather than bytes, turn
 * invalid bytes into U+FFFD, and trim and lower-case by Unicode rules. They also fold ASCII case
 * alone, handle quotes, decode one scalar at a time, escape controls, and classify characters.
 */
#include <core/text.h>

#include <gtest/gtest.h>

using namespace quelvarn::core;

TEST(Text, ScalarCountsAndPrefixes) {
    EXPECT_EQ(scalar_count("abc"), 3u);
    EXPECT_EQ(scalar_count("h\xC3\xA9llo"), 5u);     // é is two bytes, one scalar
    EXPECT_EQ(scalar_count("\xF0\x9F\x98\x80"), 1u); // one emoji, four bytes
    EXPECT_EQ(scalar_count("a\xFF"
                           "b"),
              3u); // an invalid byte counts as one U+FFFD
    // Two scalars of "héllo" are three bytes, since é takes two.
    EXPECT_EQ(first_scalars("h\xC3\xA9llo", 2), "h\xC3\xA9");
    // Asking for more scalars than there are returns the whole text.
    EXPECT_EQ(first_scalars("ab", 5), "ab");
}

TEST(Text, ExcerptsOfOutsideInput) {
    // The default excerpt keeps 200 scalars: 200 stays as it is, while 201 is cut to 200 and gets
    // the ellipsis U+2026.
    EXPECT_EQ(excerpt(std::string(200, 'a')), std::string(200, 'a'));
    EXPECT_EQ(excerpt(std::string(201, 'a')), std::string(200, 'a') + "\u2026");
    // U+2026 is three bytes in UTF-8, so even an 8 MiB input yields exactly 203 bytes.
    EXPECT_EQ(excerpt(std::string(8 << 20, 'x')).size(), 200u + 3u);
    // Scalars, not bytes: a cut never splits a character.
    EXPECT_EQ(excerpt("h\xC3\xA9llo", 2), "h\xC3\xA9\u2026");
    // Empty input gets no ellipsis.
    EXPECT_EQ(excerpt("", 2), "");
}

TEST(Text, LossyDecoding) {
    EXPECT_EQ(lossy_utf8("ok"), "ok");
    EXPECT_EQ(lossy_utf8("a\xFF"
                         "b"),
              "a\xEF\xBF\xBD"
              "b");
    // A truncated sequence is one maximal subpart: one replacement.
    EXPECT_EQ(lossy_utf8("\xE2\x82"), "\xEF\xBF\xBD");
    // C0 80 is an overlong encoding of U+0000 and counts as invalid.
    EXPECT_FALSE(is_valid_utf8("\xC0\x80"));
    EXPECT_TRUE(is_valid_utf8("h\xC3\xA9"));
}

TEST(Text, TrimsUnicodeWhiteSpace) {
    EXPECT_EQ(trim_white_space("  a b \t\n"), "a b");
    // The ideographic space and the no-break space count as white space and are trimmed like
    // ASCII.
    EXPECT_EQ(trim_white_space("\xE3\x80\x80x\xC2\xA0"), "x"); // ideographic space, no-break space
    EXPECT_EQ(trim_white_space(" \n "), "");
    EXPECT_EQ(trim_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx"); // zero-width space is not White_Space
}

TEST(Text, FullLowerCasing) {
    EXPECT_EQ(to_lower_full("HeLLo"), "hello");
    EXPECT_EQ(to_lower_full("\xC3\x84RGER"), "\xC3\xA4rger"); // Ä
    EXPECT_EQ(to_lower_full("\xC4\xB0"), "i\xCC\x87");        // İ lower-cases to two scalars
}

// Only A to Z change: other bytes, UTF-8 sequences among them, are never folded (unlike full casing).
TEST(Text, AsciiCaseOnly) {
    // Only the ASCII letters fold: "Ä" keeps its bytes while the Z after it becomes z.
    EXPECT_EQ(ascii_lower("GGUF.Q4_K_M-\xC3\x84Z"), "gguf.q4_k_m-\xC3\x84z");
    // '@' and '[' sit just below A and just above Z, so they check both ends of the range.
    EXPECT_EQ(ascii_lower('@'), '@');
    EXPECT_EQ(ascii_lower('['), '[');
    EXPECT_EQ(ascii_lower('\xC3'), '\xC3');
    EXPECT_TRUE(equal_ignoring_ascii_case("9F86D081ab", "9f86d081AB"));
    EXPECT_FALSE(equal_ignoring_ascii_case("9f86d081", "9f86d08"));
    EXPECT_FALSE(equal_ignoring_ascii_case("\xC3\x84", "\xC3\xA4")); // Ä and ä
    // '@' and '`' differ by 0x20 like a case pair but are not letters, so they must not match.
    EXPECT_FALSE(equal_ignoring_ascii_case("@", "`"));
}

TEST(Text, Quotes) {
    // escape_quotes backslash-escapes double quotes and backslashes and leaves single quotes
    // alone.
    EXPECT_EQ(escape_quotes(R"(say "hi" \ bye)"), R"(say \"hi\" \\ bye)");
    EXPECT_EQ(escape_quotes("plain 'single'"), "plain 'single'");
    // Quotes are stripped only when the first and last characters are the same quote. A lone `"`
    // is not stripped, and `""` becomes empty.
    EXPECT_EQ(strip_matching_quotes(R"("Debian GNU/Linux 12")"), "Debian GNU/Linux 12");
    EXPECT_EQ(strip_matching_quotes("'12'"), "12");
    EXPECT_EQ(strip_matching_quotes(R"('12")"), R"('12")");
    EXPECT_EQ(strip_matching_quotes(R"(")"), R"(")");
    EXPECT_EQ(strip_matching_quotes(R"("")"), "");
}

TEST(Text, DecodesScalarsOneAtATime) {
    std::string_view const text = "a\xC3\xA9\xFF\xF0\x9F\x98\x80";
    std::size_t offset = 0;
    // Each call returns one scalar and moves offset past its bytes: after 'a' and the two-byte é,
    // offset is 3.
    EXPECT_EQ(next_scalar(text, offset), U'a');
    EXPECT_EQ(next_scalar(text, offset), U'\u00E9');
    EXPECT_EQ(offset, 3u);
    EXPECT_EQ(next_scalar(text, offset), std::nullopt); // the stray byte is skipped alone
    EXPECT_EQ(offset, 4u);
    EXPECT_EQ(next_scalar(text, offset), U'\U0001F600');
    EXPECT_EQ(offset, text.size());
}

TEST(Text, EscapesControlCharacters) {
    std::pair<std::string_view, std::string_view> const cases[] = {
        {"a\nb\x1b[31m", "a\\nb\\u001b[31m"},
        {"\r\t\x7f", "\\r\\t\\u007f"},
        {"\xC2\x85 \xC2\x9F \xC2\xA0", "\\u0085 \\u009f \xC2\xA0"}, // C1 controls; NBSP stays
        {std::string_view("nul\0", 4), "nul\\u0000"},
        {"caf\xC3\xA9 \xFF", "caf\xC3\xA9 \xEF\xBF\xBD"},
    };
    for (auto const& [text, escaped] : cases)
        EXPECT_EQ(escape_control_characters(text), escaped) << text;
}

TEST(Text, EscapesControlCharactersKeepingTheTextsOwnLines) {
    std::pair<std::string_view, std::string_view> const cases[] = {
        {"a\nb\tc", "a\nb\tc"},
        {"\x1b[2J\x1b]0;owned\x07 Model\r  can be added\n",
         "\\u001b[2J\\u001b]0;owned\\u0007 Model\\r  can be added\n"},
        {"\x7f\xC2\x9B"
         "1m\f\v",
         "\\u007f\\u009b1m\\u000c\\u000b"},
        {"\r\n", "\\r\n"},
    };
    for (auto const& [text, escaped] : cases)
        EXPECT_EQ(escape_control_characters(text, LineBreaks::Keep), escaped) << text;
}

TEST(Text, CharacterProperties) {
    struct Case {
        char32_t scalar;
        bool letter, digit, upper, lower, alphanumeric;
    };
    // 中 is a letter with no case, Arabic-Indic three counts as a decimal digit, ½ is alphanumeric
    // without being a digit, and the underscore is not alphanumeric.
    Case const cases[] = {
        {U'a', true, false, false, true, true},
        {U'Q', true, false, true, false, true},
        {U'\u00DF', true, false, false, true, true},  // ß
        {U'\u0416', true, false, true, false, true},  // Ж
        {U'\u4E2D', true, false, false, false, true}, // 中: a letter without case
        {U'7', false, true, false, false, true},
        {U'\u0663', false, true, false, false, true},  // Arabic-Indic three
        {U'\u00BD', false, false, false, false, true}, // ½ is a number, not a digit
        {U'_', false, false, false, false, false},
        {U'(', false, false, false, false, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(static_cast<std::uint32_t>(c.scalar));
        EXPECT_EQ(is_letter(c.scalar), c.letter);
        EXPECT_EQ(is_decimal_digit(c.scalar), c.digit);
        EXPECT_EQ(is_upper_case_letter(c.scalar), c.upper);
        EXPECT_EQ(is_lower_case_letter(c.scalar), c.lower);
        EXPECT_EQ(is_alphanumeric(c.scalar), c.alphanumeric);
    }
}
