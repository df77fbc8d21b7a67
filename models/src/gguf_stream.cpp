#include "gguf_stream.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <unistd.h>

namespace quelvarn::models {

namespace {

// One read(2), retried on EINTR; -1 on failure.
ssize_t read_some(int fd, char* out, std::size_t count) {
    for (;;) {
        auto got = ::read(fd, out, count);
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

} // namespace

bool GgufStream::refill() {
    auto got = read_some(m_fd.get(), m_buffer.data(), m_buffer.size());
    if (got <= 0)
        return false;
    m_next = 0;
    m_filled = static_cast<std::size_t>(got);
    m_file_offset += static_cast<std::uint64_t>(got);
    return true;
}

bool GgufStream::read_exact(void* out, std::size_t count) {
    auto* destination = static_cast<char*>(out);
    while (count > 0) {
        if (m_next == m_filled) {
            // Large reads bypass the buffer.
            if (count >= m_buffer.size()) {
                auto got = read_some(m_fd.get(), destination, count);
                if (got <= 0)
                    return false;
                m_file_offset += static_cast<std::uint64_t>(got);
                destination += got;
                count -= static_cast<std::size_t>(got);
                continue;
            }
            if (!refill())
                return false;
        }
        auto take = std::min(count, m_filled - m_next);
        std::memcpy(destination, m_buffer.data() + m_next, take);
        m_next += take;
        destination += take;
        count -= take;
    }
    return true;
}

core::Status GgufStream::skip(std::uint64_t count) {
    // Bytes already in the buffer are passed in place; anything further is a real seek, which drops the
    // buffer, so runs of small skipped strings cost one read per buffer, not one per string.
    if (count <= m_filled - m_next) {
        m_next += static_cast<std::size_t>(count);
        return {};
    }
    auto target = position() + count;
    if (target > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        return core::fail(core::core_error_from_io(EINVAL));
    if (::lseek(m_fd.get(), static_cast<off_t>(target), SEEK_SET) < 0)
        return core::fail(core::last_os_error());
    m_file_offset = target;
    m_next = m_filled = 0;
    return {};
}

core::Result<GgufStream::StringRun> GgufStream::skip_strings(std::uint64_t count, std::uint64_t max_length) {
    for (; count > 0; --count) {
        std::uint64_t length;
        // Vocabularies are runs of short strings: take lengths straight from the buffer when they are there.
        if (m_filled - m_next >= sizeof length) {
            auto const* bytes = reinterpret_cast<unsigned char const*>(m_buffer.data() + m_next);
            length = 0;
            for (std::size_t index = 0; index < sizeof length; ++index)
                length |= std::uint64_t(bytes[index]) << (8 * index);
            m_next += sizeof length;
        } else if (!read_le(length)) {
            return StringRun::Truncated;
        }
        if (length > max_length)
            return StringRun::TooLong;
        if (length <= m_filled - m_next)
            m_next += static_cast<std::size_t>(length);
        else
            TRY_VOID(skip(length));
    }
    return StringRun::Passed;
}

} // namespace quelvarn::models
