/*
 * Checks log rotation: a log larger than 2 MiB replaces the numbered backup, a log of exactly that
 * size or less stays where it is, and rotating a log that does not exist does nothing.
 */
#include <desktop/logfile.h>

#include <fstream>

#include <gtest/gtest.h>
#include <test_support/temp_dir.h>

using namespace quelvarn::desktop;
using quelvarn::test::TempDir;

TEST(LogRotation, OnlyPastTwoMebibytes) {
    struct Case {
        std::uintmax_t size;
        bool rotated;
    };
    // 2'097'152 bytes is exactly 2 MiB and is kept; one byte more rotates; an empty log stays.
    Case const cases[] = {{2'097'152, false}, {2'097'153, true}, {0, false}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.size);
        TempDir dir;
        auto log = dir / "quelvarn.log";
        quelvarn::test::write_text_file(dir / "quelvarn.log.1", "older");
        quelvarn::test::write_text_file(log, "");
        std::filesystem::resize_file(log, c.size);
        rotate_log_file(log);
        EXPECT_EQ(std::filesystem::exists(log), !c.rotated);
        // Without rotation the 5-byte "older" backup survives; with it, the backup takes on the
        // log's own size.
        EXPECT_EQ(std::filesystem::file_size(dir / "quelvarn.log.1"), c.rotated ? c.size : 5u);
    }
}

TEST(LogRotation, AMissingFileIsNotAnError) {
    TempDir dir;
    rotate_log_file(dir / "quelvarn.log");
    EXPECT_FALSE(std::filesystem::exists(dir / "quelvarn.log.1"));
}
