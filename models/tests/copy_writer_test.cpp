#include "copy_writer.h"

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <core/fd.h>
#include <test_support/temp_dir.h>

using namespace quelvarn;
using namespace quelvarn::models;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMib = 1024 * 1024;

// A byte that depends on where it lies in the file, so that a piece written in the wrong place shows.
unsigned char byte_at(std::size_t offset) {
    return static_cast<unsigned char>((offset + offset / 4096) % 251);
}

// Writes pieces of the given lengths one after the other, each from the start of a copy buffer, as an
// import does; the failure of the first write that failed, or of the flush at the end.
core::Status write_pieces(CopyWriter& writer, std::vector<std::size_t> const& lengths) {
    CopyBuffer buffer(8 * kMib);
    std::size_t offset = 0;
    for (auto length : lengths) {
        for (std::size_t k = 0; k < length; ++k)
            buffer.bytes()[k] = byte_at(offset + k);
        writer.begin(buffer.bytes().first(length));
        TRY_VOID(writer.wait());
        offset += length;
    }
    return writer.finish();
}

std::string expected_file(std::vector<std::size_t> const& lengths) {
    std::string bytes;
    for (auto length : lengths)
        for (std::size_t k = 0; k < length; ++k)
            bytes.push_back(static_cast<char>(byte_at(bytes.size())));
    return bytes;
}

// Makes writes past `limit` bytes fail, as a full disk would, for as long as it lives.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit)
        : m_handler(std::signal(SIGXFSZ, SIG_IGN)) {
        ::getrlimit(RLIMIT_FSIZE, &m_before);
        rlimit small = m_before;
        small.rlim_cur = limit;
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_before);
        std::signal(SIGXFSZ, m_handler);
    }

private:
    rlimit m_before{};
    void (*m_handler)(int);
};

} // namespace

TEST(CopyWriter, EveryRunOfPiecesArrivesWholeStraightToTheDiskOrThroughTheCache) {
    struct Case {
        std::string name;
        std::vector<std::size_t> lengths;
        bool stays_direct; // when the file system takes direct writes at all
    };
    Case const cases[] = {
        {"whole buffers", {8 * kMib, 8 * kMib}, true},
        {"an end that is no whole number of blocks", {8 * kMib, 8 * kMib, 12'345}, false},
        {"a short piece in the middle", {8 * kMib, 3 * 4096 + 7, 8 * kMib}, false},
        {"nothing but a tail", {100}, false},
    };
    test::TempDir dir;
    for (auto direct : {CopyWriter::Direct::WhenPossible, CopyWriter::Direct::Never}) {
        for (auto const& c : cases) {
            SCOPED_TRACE(c.name + (direct == CopyWriter::Direct::Never ? ", through the cache" : ", direct"));
            auto const path = dir / "copy";
            auto fd = core::open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_TRUE(is_ok(fd));
            CopyWriter writer(fd->get(), direct);
            bool const direct_at_start = writer.direct();
            EXPECT_TRUE(direct == CopyWriter::Direct::WhenPossible || !direct_at_start);
            ASSERT_TRUE(is_ok(write_pieces(writer, c.lengths)));
            EXPECT_EQ(writer.direct(), direct_at_start && c.stays_direct);
            EXPECT_EQ(core::read_file(path).value(), expected_file(c.lengths));
        }
    }
}

TEST(CopyWriter, AWriteThatFailsPartWayIsReported) {
    test::TempDir dir;
    for (auto direct : {CopyWriter::Direct::WhenPossible, CopyWriter::Direct::Never}) {
        SCOPED_TRACE(direct == CopyWriter::Direct::Never ? "through the cache" : "direct");
        auto fd = core::open_fd(dir / "copy", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_TRUE(is_ok(fd));
        CopyWriter writer(fd->get(), direct);
        core::Status written;
        {
            // The second buffer crosses the limit: a direct write stops short at it.
            FileSizeLimit limit(10 * kMib);
            written = write_pieces(writer, {8 * kMib, 8 * kMib});
        }
        ASSERT_FALSE(written);
        EXPECT_TRUE(written.error().text.starts_with("File too large")) << written.error().text;
    }
}
