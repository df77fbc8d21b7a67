#include "folder_listing.h"

#include <cerrno>

#include <dirent.h>
#include <sys/types.h>

namespace quelvarn::agent::detail {

namespace {

// What opendir reads at a time.
constexpr std::size_t kListingBuffer = 32768;

} // namespace

FolderListing::FolderListing()
    : m_buffer(kListingBuffer) {}

void FolderListing::start(int fd) {
    m_fd = fd;
    m_offset = 0;
    m_filled = 0;
}

std::optional<FolderListing::Entry> FolderListing::next() {
    for (;;) {
        if (m_offset == m_filled) {
            if (m_fd < 0)
                return std::nullopt;
            ssize_t got;
            do {
                got = ::getdents64(m_fd, m_buffer.data(), m_buffer.size());
            } while (got < 0 && errno == EINTR);
            if (got <= 0) {
                m_fd = -1;
                return std::nullopt;
            }
            m_offset = 0;
            m_filled = static_cast<std::size_t>(got);
        }
        // The records are laid out by the kernel; d_reclen keeps each one aligned for the next.
        auto const* record = reinterpret_cast<struct dirent64 const*>(m_buffer.data() + m_offset);
        m_offset += record->d_reclen;
        std::string_view name(record->d_name);
        if (name == "." || name == "..")
            continue;
        return Entry{record->d_name, record->d_type};
    }
}

} // namespace quelvarn::agent::detail
