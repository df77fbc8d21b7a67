#include <support/support_text.h>

#include <gtest/gtest.h>
#include <test_support/fixture_text.h>
#include <test_support/temp_dir.h>

using namespace quelvarn::support;
using quelvarn::test::repeat;
using quelvarn::test::ScopedEnv;

TEST(CleanSupportText, Table) {
    ScopedEnv home("HOME", "/Users/ann");
    struct Case {
        std::string text;
        std::string want;
    };
    Case const cases[] = {
        {"", ""},
        {"cannot open \"secret plan.pdf\" now", "cannot open \"\u2026\" now"},
        {"a \"\" b", "a \"\u2026\" b"},
        {"\"x\" and \"y\"", "\"\u2026\" and \"\u2026\""},
        {"open \"abc def", "open"},
        {"one\ttwo\r\nthree", "one two  three"},
        {"keep\vthis\fone", "keep\vthis\fone"},
        {" \n\t padded \r\n ", "padded"},
        {"\u00a0nbsp\u2003", "nbsp"},
        {"/Users/ann/Documents/x.txt", "~/Documents/x.txt"},
        {"  /Users/ann/x", "~/x"},
        {"failed at /Users/ann/x", "failed at /Users/ann/x"},
        {"\"/Users/ann/x\" failed", "\"\u2026\" failed"},
        {repeat("a", 400), repeat("a", 400)},
        {repeat("a", 401), repeat("a", 400) + "\u2026"},
        {repeat("\u00e9", 400), repeat("\u00e9", 400)},
        {repeat("\u00e9", 401), repeat("\u00e9", 400) + "\u2026"},
        {"/Users/ann" + repeat("b", 400), "~" + repeat("b", 399) + "\u2026"},
        {repeat("\"q\"", 134), repeat("\"\u2026\"", 133) + "\"\u2026"},
        // Secrets are masked before anything else.
        {"cannot connect to postgres://admin:S3cretPassw0rd@db.internal:5432/app",
         "cannot connect to postgres://admin:\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022@db.internal:5432/app"},
        {"ran mysql -uroot -pS3cret shop\r\npassword: hunter2",
         "ran mysql -uroot -p\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022 shop  password: "
         "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022"},
        {"token ghp_abcdefgh1 in /Users/ann/x",
         "token \u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022 in /Users/ann/x"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        EXPECT_EQ(clean_support_text(c.text), c.want);
    }
}

TEST(ShortenHomePath, WhichHomeIsUsed) {
    struct Case {
        char const* home;
        char const* profile;
        std::string_view text;
        std::string_view want;
    };
    Case const cases[] = {
        {"/Users/ann", nullptr, "/Users/ann", "~"},
        {"/Users/ann", nullptr, "/Users/anna/x", "~a/x"},
        {nullptr, "C:\\Users\\bo", "C:\\Users\\bo\\x", "~\\x"},
        {"\xff/bad", "/home/bo", "/home/bo/x", "~/x"},
        {"/", "/home/bo", "/home/bo/x", "/home/bo/x"},
        {"", "/home/bo", "/home/bo/x", "/home/bo/x"},
        {nullptr, nullptr, "/home/bo/x", "/home/bo/x"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        ScopedEnv home("HOME", c.home);
        ScopedEnv profile("USERPROFILE", c.profile);
        EXPECT_EQ(shorten_home_path(c.text), c.want);
    }
}
