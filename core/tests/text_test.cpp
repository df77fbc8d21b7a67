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
    EXPECT_EQ(first_scalars("h\xC3\xA9llo", 2), "h\xC3\xA9");
    EXPECT_EQ(first_scalars("ab", 5), "ab");
}

TEST(Text, LossyDecoding) {
    EXPECT_EQ(lossy_utf8("ok"), "ok");
    EXPECT_EQ(lossy_utf8("a\xFF"
                         "b"),
              "a\xEF\xBF\xBD"
              "b");
    // A truncated sequence is one maximal subpart: one replacement.
    EXPECT_EQ(lossy_utf8("\xE2\x82"), "\xEF\xBF\xBD");
    EXPECT_FALSE(is_valid_utf8("\xC0\x80"));
    EXPECT_TRUE(is_valid_utf8("h\xC3\xA9"));
}

TEST(Text, TrimsUnicodeWhiteSpace) {
    EXPECT_EQ(trim_white_space("  a b \t\n"), "a b");
    EXPECT_EQ(trim_white_space("\xE3\x80\x80x\xC2\xA0"), "x"); // ideographic space, no-break space
    EXPECT_EQ(trim_white_space(" \n "), "");
    EXPECT_EQ(trim_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx"); // zero-width space is not White_Space
}

TEST(Text, FullLowerCasing) {
    EXPECT_EQ(to_lower_full("HeLLo"), "hello");
    EXPECT_EQ(to_lower_full("\xC3\x84RGER"), "\xC3\xA4rger"); // Ä
    EXPECT_EQ(to_lower_full("\xC4\xB0"), "i\xCC\x87");        // İ lower-cases to two scalars
}
