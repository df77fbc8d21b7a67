#include <core/fd.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quelvarn::core {

void UniqueFd::reset(int fd) {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

Result<UniqueFd> open_fd(std::filesystem::path const& path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return fail(last_os_error());
    return UniqueFd(fd);
}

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

Result<std::string> read_file(std::filesystem::path const& path) {
    auto fd = TRY(open_fd(path, O_RDONLY));
    std::string content;
    char buffer[65536];
    for (;;) {
        auto got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return fail(last_os_error());
        }
        if (got == 0)
            return content;
        content.append(buffer, static_cast<std::size_t>(got));
    }
}

Result<std::string> read_from_start(int fd, std::size_t limit) {
    std::string content;
    char buffer[65536];
    while (content.size() < limit) {
        auto const wanted = std::min(sizeof buffer, limit - content.size());
        auto const got = ::pread(fd, buffer, wanted, static_cast<off_t>(content.size()));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return fail(last_os_error());
        }
        if (got == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    return content;
}

Status write_file_atomic(std::filesystem::path const& path, std::string_view bytes, mode_t mode) {
    auto temporary = path;
    temporary += ".tmp";
    {
        auto fd = TRY(open_fd(temporary, O_WRONLY | O_CREAT | O_TRUNC, mode));
        TRY_VOID(write_all(fd.get(), bytes));
        if (::fsync(fd.get()) != 0)
            return fail(last_os_error());
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        return fail(last_os_error());
    return {};
}

} // namespace quelvarn::core
