// The pure parts of a download: the resume marker's forms, the total read from an answer's headers, the
// free-space test and the proxy chosen from the environment.

#include <models/download.h>

#include <fcntl.h>
#include <map>

#include <gtest/gtest.h>

#include <core/fd.h>
#include <models/checksum.h>
#include <models/http_agent.h>
#include <test_support/temp_dir.h>

#include <models/growing_file_digest.h>
#include <models/response_total.h>

using namespace quelvarn;
using namespace quelvarn::models;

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
        SCOPED_TRACE(c.value.value_or("(absent)"));
        EXPECT_EQ(total_from_content_length(c.value), c.from_length);
        EXPECT_EQ(total_from_content_range(c.value), c.from_range);
    }
}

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

TEST(DiskSpace, NeedsTheRestPlusTwoGibibytes) {
    constexpr std::uint64_t gib = 1ull << 30;
    struct Case {
        std::uint64_t size;
        std::uint64_t already;
        std::optional<std::uint64_t> free;
        std::optional<std::string_view> want;
    };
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

TEST(ProxyChoice, FirstUsableVariableWins) {
    using Environment = std::map<std::string, std::string>;
    struct Case {
        std::string_view name;
        Environment environment;
        ProxySettings want;
    };
    Case const cases[] = {
        {"nothing set", {}, {}},
        {"upper-case HTTP_PROXY counts", {{"HTTP_PROXY", "http://proxy:3128"}}, {"http://proxy:3128", std::nullopt}},
        {"ALL_PROXY before the others",
         {{"ALL_PROXY", "socks5h://s:1080"}, {"https_proxy", "http://h:1"}},
         {"socks5h://s:1080", std::nullopt}},
        {"HTTPS before HTTP", {{"http_proxy", "http://a:1"}, {"HTTPS_PROXY", "b:2"}}, {"b:2", std::nullopt}},
        {"blank and unusable values are passed over",
         {{"ALL_PROXY", "  "}, {"all_proxy", "ftp://f:21"}, {"HTTPS_PROXY", "http://"}, {"https_proxy", " c:3 "}},
         {"c:3", std::nullopt}},
        {"NO_PROXY before no_proxy",
         {{"http_proxy", "http://a:1"}, {"NO_PROXY", "localhost,.lan"}, {"no_proxy", "other"}},
         {"http://a:1", "localhost,.lan"}},
        {"no_proxy alone", {{"no_proxy", "127.0.0.1"}}, {std::nullopt, "127.0.0.1"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto lookup = [&](std::string_view name) -> std::optional<std::string> {
            auto found = c.environment.find(std::string(name));
            return found == c.environment.end() ? std::nullopt : std::optional<std::string>(found->second);
        };
        EXPECT_EQ(proxy_from_environment(lookup), c.want);
    }
}

TEST(HttpAgent, AnExtraCertificateFileMustHoldCertificates) {
    test::TempDir dir;
    test::write_text_file(dir / "empty.pem", "not a certificate");
    for (auto const& file : {dir / "empty.pem", dir / "absent.pem"}) {
        HttpAgentOptions options;
        options.extra_ca_file = file;
        auto agent = HttpAgent::create(options);
        ASSERT_FALSE(agent.has_value());
        EXPECT_TRUE(agent.error().text.starts_with("cannot read the trusted certificates in " + file.string()))
            << agent.error().text;
    }
}

TEST(GrowingFileDigest, FollowsTheWriterAndReadsOnToTheEnd) {
    test::TempDir dir;
    auto path = dir / "growing.part";
    test::write_text_file(path, "resumed prefix|");
    std::string const pieces[] = {std::string(300'000, 'a'), "b", std::string(700'000, 'c')};
    {
        GrowingFileDigest digest(path);
        digest.written(15);
        auto fd = core::open_fd(path, O_WRONLY | O_APPEND);
        ASSERT_TRUE(is_ok(fd));
        std::uint64_t length = 15;
        for (auto const& piece : pieces) {
            ASSERT_TRUE(is_ok(core::write_all(fd->get(), piece)));
            digest.written(length += piece.size());
        }
        ASSERT_TRUE(is_ok(core::write_all(fd->get(), "unreported tail"))); // still read: the pass goes to the end
        auto hashed = digest.finish();
        ASSERT_TRUE(is_ok(hashed));
        EXPECT_EQ(*hashed, sha256_file(path).value());
    }
    {
        GrowingFileDigest abandoned(path); // dropped while following: stops and joins
        abandoned.written(10);
    }
    GrowingFileDigest missing(dir / "absent.part");
    auto failed = missing.finish();
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().text.starts_with("cannot open " + (dir / "absent.part").string() + ": "));
}
