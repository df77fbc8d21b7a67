#include <platform/window_library.h>

#include <fmt/format.h>

#include <platform/private_library.h>

namespace quelvarn::platform {

namespace {
constexpr int kLoadFailedStatus = 101;
} // namespace

std::filesystem::path window_library_path(std::filesystem::path const& executable) {
    return private_library_path(executable, kWindowLibraryFile);
}

int run_window_library(std::filesystem::path const& executable, WindowOptions options, WindowHooks hooks) {
    // The process ends when the window does, so the library stays open.
    auto entry = open_private_library_entry("window", window_library_path(executable), kWindowEntrySymbol);
    if (!entry) {
        fmt::print(stderr, "{}\n", entry.error().text);
        return kLoadFailedStatus;
    }
    return reinterpret_cast<WindowEntry>(*entry)(&options, &hooks);
}

} // namespace quelvarn::platform
