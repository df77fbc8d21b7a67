/*
 * Wraps POSIX file calls in helpers that return Result: descriptors come back owned by UniqueFd,
 * and every open here adds O_CLOEXEC. Reads and writes retry on EINTR and loop over short
 * transfers, and reads stop at the caller's byte limit. The atomic write creates a temporary
 * beside the target, optionally copies the target's permission bits onto it, writes it and
 * optionally fsyncs it, closes it and renames it over the target. If anything fails after the
 * temporary exists, the temporary is unlinked, so the target keeps its old contents unless the
 * rename succeeded.
 */
#include <core/fd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <core/ids.h>

namespace quelvarn::core {

namespace {

// realpath called with a null buffer returns memory from malloc, so the unique_ptr must release it
// with free rather than delete.
struct FreeDeleter {
    void operator()(char* text) const { std::free(text); }
};

} // namespace

// Closes the descriptor held so far, if there is one, before taking the new one; fill_and_rename
// calls it without an argument to close the temporary before renaming.
void UniqueFd::reset(int fd) {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

Result<UniqueFd> open_fd(std::filesystem::path const& path, int flags, mode_t mode) {
    int fd;
    do {
        // O_CLOEXEC keeps the descriptor from passing through exec into child programs; an open
        // interrupted by a signal is retried rather than reported.
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return fail(last_os_error());
    return UniqueFd(fd);
}

// Loops because write may accept fewer bytes than asked: each pass drops what was written, e.g.
// 100 KiB going out as 64 KiB and then 36 KiB. EINTR retries, and any other error returns with the
// rest unwritten.
Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        auto written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return fail(last_os_error());
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

namespace {

// Reads until the end or `limit` bytes; from the descriptor's offset, or with pread from byte 0.
enum class ReadFrom { Offset, Start };
Result<std::string> read_bounded(int fd, std::size_t limit, ReadFrom from) {
    std::string content;
    // A regular file's size is known: one allocation instead of a growing string's copies.
    struct stat facts {};
    // The reservation is capped by limit, so a huge file never reserves more than will be read;
    // pipes, sockets and empty files skip it.
    if (::fstat(fd, &facts) == 0 && S_ISREG(facts.st_mode) && facts.st_size > 0)
        content.reserve(std::min(limit, static_cast<std::size_t>(facts.st_size)));
    char buffer[65536];
    while (content.size() < limit) {
        auto const wanted = std::min(sizeof buffer, limit - content.size());
        // In Start mode the offset is the count already read, so the reads walk the file from byte
        // 0 and leave the descriptor's own offset where it was; Offset mode advances it.
        auto const got = from == ReadFrom::Start ? ::pread(fd, buffer, wanted, static_cast<off_t>(content.size()))
                                                 : ::read(fd, buffer, wanted);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return fail(last_os_error());
        }
        // A zero return is end of input, so the result may be shorter than limit; exactly limit
        // bytes means any rest was left unread.
        if (got == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    return content;
}

} // namespace

Result<std::string> read_at_most(int fd, std::size_t limit) {
    return read_bounded(fd, limit, ReadFrom::Offset);
}

// The descriptor closes when fd goes out of scope after the read.
Result<std::string> read_file(std::filesystem::path const& path, std::size_t limit) {
    auto fd = TRY(open_fd(path, O_RDONLY));
    return read_at_most(fd.get(), limit);
}

Result<std::string> read_from_start(int fd, std::size_t limit) {
    return read_bounded(fd, limit, ReadFrom::Start);
}

Result<std::filesystem::path> canonical_path(std::filesystem::path const& path) {
    std::unique_ptr<char, FreeDeleter> resolved(::realpath(path.c_str(), nullptr));
    // On failure, e.g. a missing path component, the errno left by realpath becomes the error.
    if (!resolved)
        return fail(last_os_error());
    return std::filesystem::path(resolved.get());
}

namespace {

struct TemporaryFile {
    std::filesystem::path path;
    UniqueFd fd;
};

// For target `a.json` the name is `.a.json.`, then 16 random hex digits, then `.tmp`, in the
// target's directory so the later rename stays on one filesystem. O_EXCL refuses an existing file,
// so a clash draws a new suffix; attempts 0 to 8 give nine tries before EEXIST is returned.
Result<TemporaryFile> create_unique_temporary(std::filesystem::path const& path, mode_t mode) {
    for (int attempt = 0;; ++attempt) {
        auto suffix = TRY(secure_random_u64());
        auto name = path.parent_path() / fmt::format(".{}.{}.tmp", path.filename().string(), hex_padded(suffix, 16));
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0)
            return TemporaryFile{std::move(name), UniqueFd(fd)};
        if (errno != EEXIST || attempt == 8)
            return fail(last_os_error());
    }
}

// Fixed names: for `a.json`, ReplacedExtension gives `a.tmp` and the other choice `a.json.tmp`;
// O_TRUNC empties a file left at that name by an earlier failed write.
Result<TemporaryFile> create_temporary(std::filesystem::path const& path, AtomicWrite const& options) {
    if (options.temporary == TemporaryName::Unique)
        return create_unique_temporary(path, options.mode);
    auto name = path;
    if (options.temporary == TemporaryName::ReplacedExtension)
        name.replace_extension("tmp");
    else
        name += ".tmp";
    auto fd = TRY(open_fd(name, O_WRONLY | O_CREAT | O_TRUNC, options.mode));
    return TemporaryFile{std::move(name), std::move(fd)};
}

Status fill_and_rename(TemporaryFile& temporary, std::filesystem::path const& path, std::string_view bytes,
                       AtomicWrite const& options) {
    struct stat existing {};
    // With keep_mode, an existing regular target's permission bits (07777 drops the file-type
    // bits) go onto the temporary before any data; a missing target leaves options.mode.
    if (options.keep_mode && ::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) &&
        ::fchmod(temporary.fd.get(), existing.st_mode & 07777) != 0)
        return fail(last_os_error());
    TRY_VOID(write_all(temporary.fd.get(), bytes));
    // The fsync runs before close and rename, so a flushed temporary holds all its bytes before it
    // takes the target's name.
    if (options.flush_to_disk && ::fsync(temporary.fd.get()) != 0)
        return fail(last_os_error());
    // The descriptor is closed here; the TemporaryFile keeps its path for the caller's cleanup.
    temporary.fd.reset();
    if (::rename(temporary.path.c_str(), path.c_str()) != 0)
        return fail(last_os_error());
    return {};
}

} // namespace

Status write_file_atomic(std::filesystem::path const& path, std::string_view bytes, AtomicWrite options) {
    auto temporary = TRY(create_temporary(path, options));
    auto written = fill_and_rename(temporary, path, bytes, options);
    // Any failure in fill_and_rename, including a failed rename, leaves the temporary behind, so
    // it is removed here.
    if (!written)
        ::unlink(temporary.path.c_str());
    return written;
}

} // namespace quelvarn::core
