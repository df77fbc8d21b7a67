/*
 * Checks that GrowingFileDigest hashes a file while a writer appends to it. The test starts from
 * an existing 15-byte prefix, reports each appended piece with written(), and then writes a tail
 * that is never reported. It also checks that a digest dropped while following shuts down, and
 * that finishing on a missing file fails with a "cannot open" message naming the path.
 */
#include <net/growing_file_digest.h>

#include <fcntl.h>

#include <gtest/gtest.h>

#include <core/fd.h>
#include <test_support/digest.h>
#include <test_support/temp_dir.h>

using namespace quelvarn;
using namespace quelvarn::net;

TEST(GrowingFileDigest, FollowsTheWriterAndReadsOnToTheEnd) {
    test::TempDir dir;
    auto path = dir / "growing.part";
    test::write_text_file(path, "resumed prefix|");
    // Pieces of 300 000 and 700 000 bytes around a single byte, so the reader has to follow
    // several growth reports.
    std::string const pieces[] = {std::string(300'000, 'a'), "b", std::string(700'000, 'c')};
    {
        GrowingFileDigest digest(path);
        // "resumed prefix|" is 15 bytes, reported before any writing, the way a resumed prefix is.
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
        // Compared with the hash of the whole file read back, so both the prefix and the
        // unreported tail must have been hashed.
        EXPECT_EQ(*hashed, test::sha256_hex(test::read_text_file(path)));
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
