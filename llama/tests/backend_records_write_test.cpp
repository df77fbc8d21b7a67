// A record file that cannot be written is reported, and the old file stays as it was.

#include <filesystem>

#include <gtest/gtest.h>

#include <core/log.h>
#include <llama/ownership.h>
#include <test_support/temp_dir.h>

namespace quelvarn::llama {
namespace {

namespace fs = std::filesystem;

// A folder where the temporary file "<stem>.tmp" belongs makes every write of that record file fail.
void block_temporary(fs::path const& record_file) {
    auto temporary = record_file;
    temporary.replace_extension("tmp");
    fs::create_directories(temporary / "inside");
}

TEST(BackendRecordsWrite, AFailedWriteIsReturnedAndKeepsTheOldFile) {
    quelvarn::test::TempDir dir;
    auto const file = dir / "backends" / "1-2.json";
    ASSERT_TRUE(is_ok(write_backend_records(file, {{7, 8, "/bin/a", 9}})));
    block_temporary(file);
    auto written = write_backend_records(file, {{7, 8, "/bin/a", 9}, {10, 11, "/bin/b", 12}});
    ASSERT_FALSE(written);
    EXPECT_EQ(read_backend_records(file), (std::vector<BackendRecord>{{7, 8, "/bin/a", 9}}));
    EXPECT_FALSE(write_backend_records(file, {{1, 2, "\xff", 3}}));
}

TEST(BackendRecordsWrite, RegisteringLogsAFailedWrite) {
    quelvarn::test::TempDir dir;
    remember_backend_paths(dir / "backends", std::nullopt);
    auto const file = backend_records_path();
    ASSERT_TRUE(file);
    block_temporary(*file);
    core::LogCapture capture;
    register_backend(4242, 1, "/bin/server", 8080);
    remember_backend_paths(std::nullopt, std::nullopt);
    auto warned = capture.find("could not write the backend records");
    ASSERT_TRUE(warned);
    EXPECT_EQ(warned->level, core::LogLevel::Warn);
    EXPECT_EQ(*warned->field("path"), file->string());
    EXPECT_FALSE(fs::exists(*file));
}

} // namespace
} // namespace quelvarn::llama
