/*
 * Reads a transcript file the user picked and replaces a file's contents on disk. A read resolves
 * the path with realpath and requires a regular file within the size limit. It reads at most that
 * limit and accepts only valid UTF-8. A save checks the parent folder and follows a link to its
 * target. It then creates a uniquely named hidden file beside the target, copies an existing
 * file's permission bits, writes and fsyncs it, and renames it over the target. A failed step
 * unlinks the temporary file.
 */
#include "transcript_files.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <core/fd.h>
#include <core/ids.h>
#include <core/text.h>

namespace quelvarn::desktop::commands {

namespace {

using core::CoreError;

// 2^20 bytes, used only to print sizes in whole MB. Division truncates, so a 5.9 MB file is
// reported as 5 MB.
constexpr std::size_t kBytesPerMb = 1048576;

// realpath given a null buffer returns memory from malloc, which must be released with free.
struct FreeDeleter {
    void operator()(char* text) const { std::free(text); }
};

// realpath(3): links, "." and ".." resolved; the failure is the system's text.
core::Result<std::string> canonical_path(std::string const& path) {
    std::unique_ptr<char, FreeDeleter> resolved(::realpath(path.c_str(), nullptr));
    if (!resolved)
        return core::fail(core::last_os_error());
    return std::string(resolved.get());
}

// Reads until end of file or `limit` bytes, whichever comes first.
core::Result<std::string> read_at_most(int fd, std::size_t limit) {
    std::string content;
    // A 64 KiB stack buffer; each read takes at most this much.
    char buffer[65536];
    // The limit is enforced here too, so a file that grew after its size was checked still yields
    // at most limit bytes.
    while (content.size() < limit) {
        // With a limit of 100000, the first read asks for 65536 and the second for the remaining
        // 34464.
        auto wanted = std::min(sizeof buffer, limit - content.size());
        auto got = ::read(fd, buffer, wanted);
        if (got < 0) {
            // A read interrupted by a signal is retried rather than reported.
            if (errno == EINTR)
                continue;
            return core::fail(core::last_os_error());
        }
        // Zero means end of file, so a short file stops before the limit.
        if (got == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    return content;
}

// The file a save writes: the target of a link, else the path itself.
std::string save_target(std::string const& path) {
    struct stat info {};
    // lstat does not follow links, so this is true only for the path itself being a link. A link
    // that cannot be resolved falls back to the path itself, and the rename then replaces the
    // link.
    if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
        if (auto resolved = canonical_path(path))
            return *resolved;
    return path;
}

// The path is kept so the file can be renamed on success or unlinked on failure. UniqueFd owns the
// descriptor.
struct TemporaryFile {
    std::string path;
    core::UniqueFd fd;
};

// A fresh hidden file beside `target`; the caller renames or removes it.
core::Result<TemporaryFile> create_temporary(std::filesystem::path const& target) {
    // A name that already exists is retried with fresh random bits, nine tries in all (attempts 0
    // to 8). Any other open error fails at once.
    for (int attempt = 0;; ++attempt) {
        auto suffix = TRY(core::secure_random_u64());
        auto name =
            target.parent_path() / fmt::format(".{}.{}.tmp", target.filename().string(), core::hex_padded(suffix, 16));
        // O_EXCL makes open fail instead of reusing an existing file. Mode 0666 is narrowed by the
        // process umask.
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0)
            return TemporaryFile{name.string(), core::UniqueFd(fd)};
        if (errno != EEXIST || attempt == 8)
            return core::fail(core::last_os_error());
    }
}

// Gives the new file the permissions of the one it replaces, fills it and renames it over the target.
core::Status fill_and_rename(TemporaryFile& temporary, std::string const& target, std::string_view contents) {
    struct stat existing {};
    // Only an existing regular target passes its mode on; masking with 07777 keeps the permission
    // and setuid/setgid/sticky bits and drops the type bits. With no target, the umask-derived
    // mode stays.
    if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) &&
        ::fchmod(temporary.fd.get(), existing.st_mode & 07777) != 0)
        return core::fail(core::last_os_error());
    TRY_VOID(core::write_all(temporary.fd.get(), contents));
    // The data is flushed to disk before the rename makes it visible under the target's name.
    if (::fsync(temporary.fd.get()) != 0)
        return core::fail(core::last_os_error());
    // The descriptor is closed before the rename. The path stays set, so a failed rename can still
    // be unlinked.
    temporary.fd.reset();
    if (::rename(temporary.path.c_str(), target.c_str()) != 0)
        return core::fail(core::last_os_error());
    return {};
}

core::Status write_and_rename(std::string const& target, std::string_view contents) {
    auto temporary = TRY(create_temporary(target));
    auto written = fill_and_rename(temporary, target, contents);
    // On success the temporary name no longer exists, so it is removed only on failure.
    if (!written)
        ::unlink(temporary.path.c_str());
    return written;
}

} // namespace

core::Result<std::string> read_transcript_file(std::string const& path, std::size_t limit) {
    // Relative paths are refused, so the result never depends on the process's working folder.
    if (path.empty() || path.front() != '/')
        return core::fail(CoreError::invalid_input("a file is opened by its full path"));
    // Every later check and the open use the resolved path, so a link is judged by the file it
    // names.
    auto canonical = canonical_path(path);
    if (!canonical)
        return core::fail(
            CoreError::invalid_input(fmt::format("{} cannot be opened: {}", path, canonical.error().text)));
    struct stat info {};
    if (::stat(canonical->c_str(), &info) != 0)
        return core::fail(CoreError::io(fmt::format("cannot read that file: {}", core::last_os_error().text)));
    // Folders, devices, FIFOs and sockets are refused here.
    if (!S_ISREG(info.st_mode))
        return core::fail(CoreError::invalid_input(fmt::format("{} is not a file", *canonical)));
    auto size = static_cast<std::size_t>(info.st_size);
    // With a limit of 10485760 and a 12 MB file, the message reads "that file is 12 MB, and
    // Quelvarn reads up to 10 MB here".
    if (size > limit)
        return core::fail(CoreError::invalid_input(fmt::format(
            "that file is {} MB, and Quelvarn reads up to {} MB here", size / kBytesPerMb, limit / kBytesPerMb)));
    auto fd = core::open_fd(*canonical, O_RDONLY);
    if (!fd)
        return core::fail(CoreError::io(fmt::format("cannot open that file: {}", fd.error().text)));
    auto text = read_at_most(fd->get(), limit);
    if (!text)
        return core::fail(CoreError::invalid_input(fmt::format("that file is not text: {}", text.error().text)));
    if (!core::is_valid_utf8(*text))
        return core::fail(CoreError::invalid_input("that file is not text: stream did not contain valid UTF-8"));
    return text;
}

std::string lower_case_extension(std::string_view path) {
    // With no "/", rfind gives npos and npos + 1 wraps to 0, so the whole path is the name.
    auto name = path.substr(path.rfind('/') + 1);
    auto dot = name.rfind('.');
    // For example, "/a/Notes.TXT" gives "txt", "a.tar.gz" gives "gz", ".bashrc" gives "", and
    // "name." gives "" because the text after the dot is empty.
    if (dot == std::string_view::npos || dot == 0)
        return {};
    return core::to_lower_full(name.substr(dot + 1));
}

core::Status replace_file_contents(std::string const& path, std::string_view contents) {
    std::filesystem::path const target(path);
    // A bare name like "notes.txt" has no parent path, and "/" is its own parent; both are
    // refused.
    if (!target.has_parent_path() || target.parent_path() == target)
        return core::fail(CoreError::invalid_input("that location has no folder to write into"));
    auto parent = target.parent_path().string();
    struct stat info {};
    // stat follows links, so a parent that is a link to a folder passes.
    if (::stat(parent.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return core::fail(CoreError::invalid_input(fmt::format("{} is not a folder", parent)));
    // The parent check applies to the path as given, while the write goes to the link target if
    // path is a link.
    auto written = write_and_rename(save_target(path), contents);
    if (!written)
        return core::fail(CoreError::io(fmt::format("cannot save the file: {}", written.error().text)));
    return {};
}

} // namespace quelvarn::desktop::commands
