#pragma once
// Reads the entries of an open folder straight from the kernel, a buffer at a time, without the status
// call and descriptor-flag changes that opendir makes for every folder. One listing at a time per
// reader; the buffer is kept for the next folder. Entries come in the order the folder gives them.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace quelvarn::agent::detail {

class FolderListing {
public:
    struct Entry {
        char const* name;   // valid until the next call of next()
        unsigned char type; // DT_REG, DT_DIR, …; DT_UNKNOWN where the file system does not say
    };

    FolderListing();

    // Starts listing the folder open as `fd` (open for reading), which must outlive the listing.
    void start(int fd);
    // The next entry other than "." and ".."; nothing at the end, or when the folder cannot be read
    // further (the rest is skipped).
    std::optional<Entry> next();

private:
    int m_fd = -1;
    std::vector<char> m_buffer;
    std::size_t m_offset = 0;
    std::size_t m_filled = 0;
};

} // namespace quelvarn::agent::detail
