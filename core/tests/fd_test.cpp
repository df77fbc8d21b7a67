/*
 * Tests the file helpers. It covers replacing a file atomically under each way of naming the
 * temporary file, with or without keeping the old mode, and checks that failures leave the old
 * file and no leftovers. It also covers reading a file with a byte limit and resolving a path to
 * its canonical form.
 */
#include <filesystem>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <core/fd.h>
#include <test_support/temp_dir.h>

namespace quelvarn::core {
namespace {

namespace fs = std::filesystem;

// Returns the permission and special bits only. A failed stat is reported, and the zeroed struct
// then yields 0.
mode_t mode_of(fs::path const& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

std::size_t entries_in(fs::path const& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(WriteFileAtomic, EveryTemporaryNameReplacesTheFileAndLeavesNothingBehind) {
    struct Case {
        TemporaryName temporary;
        bool keep_mode;
        mode_t want_mode;
    };
    // Without keep_mode, the file ends with the requested mode 0640. With keep_mode, the existing
    // 0600 is kept. Each case uses a fresh folder, and a single remaining entry shows the
    // temporary file is gone.
    Case const cases[] = {
        {TemporaryName::Suffixed, false, 0640}, {TemporaryName::ReplacedExtension, false, 0640},
        {TemporaryName::Unique, false, 0640},   {TemporaryName::Unique, true, 0600},
        {TemporaryName::Suffixed, true, 0600},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.temporary) << " keep " << c.keep_mode);
        quelvarn::test::TempDir dir;
        auto const path = dir / "records.json";
        quelvarn::test::write_text_file(path, "old and longer");
        ::chmod(path.c_str(), 0600);
        ASSERT_TRUE(
            is_ok(write_file_atomic(path, "new", {.mode = 0640, .temporary = c.temporary, .keep_mode = c.keep_mode})));
        EXPECT_EQ(quelvarn::test::read_text_file(path), "new");
        EXPECT_EQ(mode_of(path), c.want_mode);
        EXPECT_EQ(entries_in(dir.path()), 1u);
    }
}

TEST(WriteFileAtomic, AFailureLeavesTheOldFileAndNoTemporaryFile) {
    quelvarn::test::TempDir dir;
    // A folder where the file belongs cannot be renamed over.
    fs::create_directories(dir / "taken" / "inside");
    for (auto temporary : {TemporaryName::Suffixed, TemporaryName::ReplacedExtension, TemporaryName::Unique}) {
        SCOPED_TRACE(static_cast<int>(temporary));
        auto written = write_file_atomic(dir / "taken", "bytes", {.temporary = temporary});
        ASSERT_FALSE(written);
        // The error text ends with ")", the form "(os error N)" texts take.
        EXPECT_TRUE(written.error().text.ends_with(")")) << written.error().text;
        EXPECT_TRUE(fs::is_directory(dir / "taken"));
        EXPECT_EQ(entries_in(dir.path()), 1u);
    }
    // A missing parent folder is not created.
    EXPECT_FALSE(write_file_atomic(dir / "missing" / "file", "bytes"));
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(ReadFile, ALimitCutsTheText) {
    quelvarn::test::TempDir dir;
    quelvarn::test::write_text_file(dir / "f", "abcdef");
    // A limit of 4 returns the first 4 bytes, and no limit returns the whole file. A limit of 0
    // returns an empty string, not an error. A missing file is an error.
    EXPECT_EQ(read_file(dir / "f", 4).value_or(""), "abcd");
    EXPECT_EQ(read_file(dir / "f").value_or(""), "abcdef");
    EXPECT_EQ(read_file(dir / "f", 0).value_or("x"), "");
    EXPECT_FALSE(read_file(dir / "missing"));
}

TEST(CanonicalPath, ResolvesLinksAndDots) {
    quelvarn::test::TempDir dir;
    quelvarn::test::write_text_file(dir / "a" / "f", "");
    fs::create_symlink(dir / "a", dir / "link");
    // "link/.." follows the link before going up: dir/link becomes dir/a, ".." gives dir, and then
    // a/f. The result must equal what fs::canonical gives for the direct path.
    auto resolved = canonical_path(dir / "link" / ".." / "a" / "f");
    ASSERT_TRUE(is_ok(resolved));
    EXPECT_EQ(*resolved, fs::canonical(dir / "a" / "f"));
    auto missing = canonical_path(dir / "nothing");
    ASSERT_FALSE(missing);
    // A missing path fails with the errno text.
    EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
}

} // namespace
} // namespace quelvarn::core
