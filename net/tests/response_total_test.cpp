// The total and the start of a file read from an answer's headers.

#include <net/response_total.h>

#include <gtest/gtest.h>

using namespace quelvarn;
using namespace quelvarn::net;

// Each value goes through both readers: a bare number counts only as a Content-Length, and "bytes
// a-b/total" counts only as a Content-Range. The rows fix blank trimming around the total, a
// single leading plus, "*" and malformed totals as unknown, the 64-bit maximum against one past
// it, a DEL byte rejecting the whole value, and the last slash deciding.
TEST(ResponseTotal, ReadingTable) {
    using Total = std::optional<std::uint64_t>;
    struct Case {
        std::optional<std::string_view> value;
        Total from_length;
        Total from_range;
    };
    Case const cases[] = {
        {"bytes 100-199/1000", std::nullopt, 1000},
        {"bytes 100-199/ 1000\t", std::nullopt, 1000},
        {"bytes 100-199/+1000", std::nullopt, 1000},
        {"bytes 100-199/*", std::nullopt, std::nullopt},
        {"bytes 100-199/+", std::nullopt, std::nullopt},
        {"bytes 100-199/1e3", std::nullopt, std::nullopt},
        {"bytes 0-1/18446744073709551615", std::nullopt, 18446744073709551615ull},
        {"bytes 0-1/18446744073709551616", std::nullopt, std::nullopt},
        {"bytes 0-1/10\x7f", std::nullopt, std::nullopt},
        {"bytes 0-1/1/2", std::nullopt, 2},
        {"1000", 1000, std::nullopt},
        {"+1000", 1000, std::nullopt},
        {"-1000", std::nullopt, std::nullopt},
        {"1 000", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (auto const& c : cases) {
        // An absent value is labelled "(absent)" so that every failure names its row.
        SCOPED_TRACE(c.value.value_or("(absent)"));
        EXPECT_EQ(total_from_content_length(c.value), c.from_length);
        EXPECT_EQ(total_from_content_range(c.value), c.from_range);
    }
}

// The start is the number before the dash that follows "bytes"; blanks around the unit are
// skipped, while an unknown "*" range or any other unit gives nullopt.
TEST(ResponseTotal, WhereAPartialAnswerStarts) {
    using Start = std::optional<std::uint64_t>;
    std::pair<std::optional<std::string_view>, Start> const cases[] = {
        {"bytes 100-199/1000", 100},   {" bytes  0-9/10", 0},        {"bytes */1000", std::nullopt},
        {"items 1-2/3", std::nullopt}, {std::nullopt, std::nullopt},
    };
    for (auto const& [value, want] : cases) {
        SCOPED_TRACE(value.value_or("(absent)"));
        EXPECT_EQ(content_range_start(value), want);
    }
}
