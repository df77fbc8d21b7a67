#include <platform/window_library.h>

#include <platform/private_library.h>

namespace quelvarn::platform {

std::filesystem::path window_library_path(std::filesystem::path const& executable) {
    return private_library_path(executable, kWindowLibraryFile);
}

core::Result<void*> open_window_library(std::filesystem::path const& executable) {
    // The process ends when the window does, so the library stays open.
    return open_private_library_entry("window", window_library_path(executable), kWindowEntrySymbol);
}

} // namespace quelvarn::platform
