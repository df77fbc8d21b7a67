// The pure parts of a model download: the resume marker's forms and the free-space test.

#include <models/download.h>

#include <gtest/gtest.h>

#include <test_support/temp_dir.h>

using namespace quelvarn;
using namespace quelvarn::models;

// Fields are written in the order url, total_bytes, sha256, started_at, with no spaces; an absent
// total or digest is written as null rather than left out.
TEST(PartialMarker, IsWrittenCompactInFieldOrder) {
    EXPECT_EQ(partial_marker_text({"https://h/m.gguf", 12, "ab", 7}),
              R"({"url":"https://h/m.gguf","total_bytes":12,"sha256":"ab","started_at":7})");
    EXPECT_EQ(partial_marker_text({"https://h/m.gguf", std::nullopt, std::nullopt, 0}),
              R"({"url":"https://h/m.gguf","total_bytes":null,"sha256":null,"started_at":0})");
}

TEST(PartialMarker, ReadingTable) {
    struct Case {
        std::string_view text;
        std::optional<PartialMarker> want; // none: unreadable
    };
    PartialMarker const full{"u", 12, "ab", 7};
    PartialMarker const bare{"u", std::nullopt, std::nullopt, 7};
    // Reading accepts an object with fields in any order, unknown extra fields, absent or null
    // optional fields and surrounding whitespace. It also accepts an array of exactly four values
    // in field order. It refuses a missing url or started_at, a repeated key, trailing text, a
    // negative or fractional time, a field of the wrong type, an array of another length, a bare
    // string and empty text.
    Case const cases[] = {
        {R"({"url":"u","total_bytes":12,"sha256":"ab","started_at":7})", full},
        {R"({"started_at":7,"sha256":"ab","url":"u","total_bytes":12,"extra":[1,{"a":2}]})", full},
        {R"({"url":"u","started_at":7})", bare},
        {R"({"url":"u","total_bytes":null,"sha256":null,"started_at":7})", bare},
        {R"(["u",12,"ab",7])", full},
        {R"(["u",null,null,7])", bare},
        {R"( {"url":"u","started_at":7} )", bare},
        {R"({"url":"u"})", std::nullopt},
        {R"({"started_at":7})", std::nullopt},
        {R"({"url":"u","url":"v","started_at":7})", std::nullopt},
        {R"({"url":"u","started_at":7} x)", std::nullopt},
        {R"({"url":"u","started_at":-1})", std::nullopt},
        {R"({"url":"u","started_at":7.5})", std::nullopt},
        {R"({"url":1,"started_at":7})", std::nullopt},
        {R"({"url":"u","total_bytes":"12","started_at":7})", std::nullopt},
        {R"({"url":"u","sha256":5,"started_at":7})", std::nullopt},
        {R"(["u",12,"ab"])", std::nullopt},
        {R"(["u",12,"ab",7,8])", std::nullopt},
        {R"("u")", std::nullopt},
        {"", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = read_partial_marker(c.text);
        if (!c.want) {
            EXPECT_FALSE(read.has_value());
            continue;
        }
        ASSERT_TRUE(is_ok(read));
        EXPECT_EQ(*read, *c.want);
    }
}

// The disk must hold what is still to come plus 2 GiB. The message counts in units of 1024 × 1024
// bytes, and unknown free space always passes.
TEST(DiskSpace, NeedsTheRestPlusTwoGibibytes) {
    constexpr std::uint64_t gib = 1ull << 30;
    struct Case {
        std::uint64_t size;
        std::uint64_t already;
        std::optional<std::uint64_t> free;
        std::optional<std::string_view> want;
    };
    // 10 GiB from scratch needs 12288 MB. With 9 GiB already received it needs 1 + 2 = 3 GiB. With
    // 11 received, nothing more is due, yet 2 GiB is still required. At UINT64_MAX the need stops
    // at the maximum, and both sides show 17592186044415 MB even though the free space is one byte
    // less.
    Case const cases[] = {
        {10 * gib, 0, std::nullopt, std::nullopt},
        {10 * gib, 0, 12 * gib, std::nullopt},
        {10 * gib, 0, 12 * gib - 1,
         "m needs 12288 MB and this disk has 12287 MB free. Free up space or choose a smaller model."},
        {10 * gib, 9 * gib, 3 * gib, std::nullopt},
        {10 * gib, 11 * gib, 2 * gib, std::nullopt},
        {10 * gib, 11 * gib, 2 * gib - 1,
         "m needs 2048 MB and this disk has 2047 MB free. Free up space or choose a smaller model."},
        {UINT64_MAX, 0, UINT64_MAX - 1,
         "m needs 17592186044415 MB and this disk has 17592186044415 MB free. Free up space or choose a smaller "
         "model."},
    };
    for (auto const& c : cases) {
        auto checked = disk_space_error(c.size, c.already, c.free, "m");
        if (!c.want) {
            EXPECT_TRUE(checked.has_value());
            continue;
        }
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error().kind, core::ErrorKind::InvalidInput);
        EXPECT_EQ(checked.error().text, *c.want);
    }
}
