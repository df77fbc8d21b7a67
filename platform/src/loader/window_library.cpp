#include <platform/window_library.h>

#include <dlfcn.h>

#include <fmt/format.h>

namespace quelvarn::platform {

namespace {
constexpr int kLoadFailedStatus = 101;

int load_failure(std::filesystem::path const& library, std::string_view reason) {
    fmt::print(stderr, "cannot load the window library {}: {}\n", library.string(), reason);
    return kLoadFailedStatus;
}

std::string_view loader_error() {
    char const* text = dlerror();
    return text ? std::string_view(text) : std::string_view("unknown loader failure");
}
} // namespace

std::filesystem::path window_library_path(std::filesystem::path const& executable) {
    return executable.parent_path() / ".." / "lib" / "quelvarn" / kWindowLibraryFile;
}

int run_window_library(std::filesystem::path const& executable, WindowOptions options, WindowHooks hooks) {
    auto const library = window_library_path(executable);
    // Every symbol resolved now, so a library that does not fit this executable fails here with the
    // loader's text rather than later in the middle of the window. The handle is never closed: the
    // process ends when the window does.
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return load_failure(library, loader_error());
    auto entry = reinterpret_cast<WindowEntry>(dlsym(handle, kWindowEntrySymbol));
    if (!entry)
        return load_failure(library, loader_error());
    return entry(&options, &hooks);
}

} // namespace quelvarn::platform
