/*
 * Exercises semantic version parsing, precedence comparison with and without build metadata, and
 * version requirement parsing and matching. A helper parses a requirement and a version and asks
 * whether one satisfies the other.
 */
#include <core/semver.h>

#include <gtest/gtest.h>

using namespace quelvarn::core;

namespace {

// A parse failure fails the test through EXPECT_TRUE, and the helper then returns false rather
// than dereferencing an empty result.
bool satisfies(std::string_view requirement, std::string_view version) {
    auto parsed_requirement = parse_version_requirement(requirement);
    // Google Test evaluates the streamed message only when the expectation fails, so error() is
    // read only when there is an error.
    EXPECT_TRUE(parsed_requirement.has_value()) << requirement << ": " << parsed_requirement.error().text;
    auto parsed_version = parse_semantic_version(version);
    EXPECT_TRUE(parsed_version.has_value()) << version << ": " << parsed_version.error().text;
    return parsed_requirement && parsed_version && version_satisfies(*parsed_requirement, *parsed_version);
}

} // namespace

TEST(SemanticVersion, ParsesOnlyFullVersions) {
    auto version = parse_semantic_version("1.0.0-beta.1+build.7");
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(version->major, 1u);
    EXPECT_EQ(version->pre, "beta.1");
    EXPECT_EQ(version->build, "build.7");
    // Refused: fewer than three parts, leading zeros in the core or in a numeric pre-release
    // identifier, an empty pre-release, build or identifier, surrounding white space, a "v"
    // prefix, a wildcard, and a major past the 64-bit maximum. Each gives InvalidInput with a
    // nonempty message.
    std::string_view const refused[] = {"1.0",
                                        "1",
                                        "",
                                        "01.0.0",
                                        "1.0.0-",
                                        "1.0.0-01",
                                        "1.0.0-a..b",
                                        "1.0.0+",
                                        " 1.0.0",
                                        "1.0.0 ",
                                        "v1.0.0",
                                        "1.0.x",
                                        "18446744073709551616.0.0"};
    for (auto text : refused) {
        SCOPED_TRACE(text);
        auto parsed = parse_semantic_version(text);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().kind, ErrorKind::InvalidInput);
        EXPECT_FALSE(parsed.error().text.empty());
    }
}

TEST(SemanticVersion, PrecedenceOrder) {
    // Adjacent pairs must compare less. Fewer identifiers sort first (alpha before alpha.1),
    // numeric identifiers sort before alphanumeric ones and compare by value (beta.2 before
    // beta.11), and a pre-release sorts before its release.
    std::string_view const ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                          "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                                          "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                                          "1.2.0",       "2.0.0"};
    for (std::size_t index = 1; index < std::size(ascending); ++index) {
        SCOPED_TRACE(ascending[index]);
        EXPECT_EQ(
            compare_versions(*parse_semantic_version(ascending[index - 1]), *parse_semantic_version(ascending[index])),
            std::strong_ordering::less);
    }
    // Plain comparison ignores build metadata, so +a and +b are equal.
    EXPECT_EQ(compare_versions(*parse_semantic_version("1.0.0+a"), *parse_semantic_version("1.0.0+b")),
              std::strong_ordering::equal);
}

TEST(SemanticVersion, BuildMetadataDecidesOnlyTies) {
    // Build metadata only breaks ties in precedence. No build sorts before any build, 7 sorts
    // before 07 and both before 10, numeric sorts before "build", and beta.10 still follows every
    // beta.4 build.
    std::string_view const ascending[] = {"1.1.0-beta.4",         "1.1.0-beta.4+7",     "1.1.0-beta.4+07",
                                          "1.1.0-beta.4+10",      "1.1.0-beta.4+build", "1.1.0-beta.4+build.7",
                                          "1.1.0-beta.4+build.a", "1.1.0-beta.10",      "1.1.0"};
    for (std::size_t index = 1; index < std::size(ascending); ++index) {
        SCOPED_TRACE(ascending[index]);
        EXPECT_EQ(compare_versions_with_build(*parse_semantic_version(ascending[index - 1]),
                                              *parse_semantic_version(ascending[index])),
                  std::strong_ordering::less);
    }
    EXPECT_EQ(compare_versions_with_build(*parse_semantic_version("2.0.0+a"), *parse_semantic_version("2.0.0+a")),
              std::strong_ordering::equal);
}

TEST(VersionRequirement, HostApiTable) {
    // Every form here must admit 0.2.0: a bare version, caret, tilde, comma-joined ranges, x and *
    // wildcards in either case, and spaces around operators.
    for (auto requirement : {"0.2", "^0.2.0", "0.2.0", "~0.2", ">=0.1, <0.3", "0.x", "*", "0.2.*", "X", "=0.2",
                             "<=0.2.0", ">0.1", "~0", "^0", " >= 0.2 ,< 1"}) {
        SCOPED_TRACE(requirement);
        EXPECT_TRUE(satisfies(requirement, "0.2.0"));
    }
    // "^0.2.1" and "~0.2.1" exclude 0.2.0 because it is below their floor, and "1" excludes the
    // whole 0.x line.
    for (auto requirement : {"0.1", "0.3", "^0.2.1", "=0.1.9", ">0.2.0", "<0.2.0", "~0.2.1", "1", ">=0.1, <0.2"}) {
        SCOPED_TRACE(requirement);
        EXPECT_FALSE(satisfies(requirement, "0.2.0"));
    }
}

TEST(VersionRequirement, CaretTildeAndPreReleases) {
    struct Case {
        std::string_view requirement;
        std::string_view version;
        bool want;
    };
    // "^0.0.3" admits only 0.0.3, while "^0.0" admits any 0.0.x. The rows show a pre-release
    // version matching only a comparator that itself names a pre-release on the same core: "1.2.3"
    // refuses 1.2.4-alpha, and ">1.0.0" refuses 2.0.0-rc.1.
    Case const cases[] = {
        {"^1.2.3", "1.9.0", true},       {"^1.2.3", "2.0.0", false},
        {"^0.0.3", "0.0.4", false},      {"^0.0", "0.0.9", true},
        {"~1.2.3", "1.2.9", true},       {"~1.2.3", "1.3.0", false},
        {"~1", "1.9.9", true},           {"1.2.3-alpha", "1.2.3-beta", true},
        {"1.2.3", "1.2.4-alpha", false}, {">=1.2.3-alpha", "1.2.3-alpha.1", true},
        {">1.0.0", "2.0.0-rc.1", false}, {"=1.2.3-rc.1", "1.2.3-rc.1", true},
        {"1.x", "1.2.3", true},          {"1.2.X", "1.3.0", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.requirement) + " vs " + std::string(c.version));
        EXPECT_EQ(satisfies(c.requirement, c.version), c.want);
    }
}

TEST(VersionRequirement, RefusesMalformedText) {
    // Refused: empty or blank text, a lone * joined with a comparator, a wildcard before a number,
    // an operator without a version, two versions without a comma, a trailing comma, a leading
    // zero, a pre-release on a partial version, and non-numeric parts.
    for (auto text : {"", "  ", "*, >1.0", "1.*.3", ">=", "1.0 2.0", "a.b", "1,", "^x", "01", "1.2-beta", ">=x"}) {
        SCOPED_TRACE(text);
        auto parsed = parse_version_requirement(text);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().kind, ErrorKind::InvalidInput);
    }
}
