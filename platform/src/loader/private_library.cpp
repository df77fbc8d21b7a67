/*
 * Opens a library kept beside the executable and returns one entry symbol from it.
 * private_library_path builds the file's location, and open_private_library_entry loads it with
 * dlopen and looks up the symbol with dlsym. A failure in either step becomes a runtime error that
 * names the library and carries the loader's own text.
 */
#include <platform/private_library.h>

#include <dlfcn.h>

#include <fmt/format.h>

namespace quelvarn::platform {

namespace {
// dlerror returns null when no failure has been recorded since its last call, so a fixed text
// stands in for the reason.
std::string_view loader_error() {
    char const* text = dlerror();
    return text ? std::string_view(text) : std::string_view("unknown loader failure");
}
} // namespace

std::filesystem::path private_library_path(std::filesystem::path const& executable, std::string_view file) {
    // Joined without normalising: /opt/app/bin/tool with "x.so" gives
    // /opt/app/bin/../lib/quelvarn/x.so.
    return executable.parent_path() / ".." / "lib" / "quelvarn" / file;
}

core::Result<void*> open_private_library_entry(std::string_view what, std::filesystem::path const& library,
                                               char const* entry_symbol) {
    auto failure = [&](std::string_view reason) {
        return core::fail(
            core::CoreError::runtime(fmt::format("cannot load the {} library {}: {}", what, library.string(), reason)));
    };
    // RTLD_NOW resolves every undefined symbol now, so a missing dependency fails here rather than
    // at the first call.
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return failure(loader_error());
    void* entry = dlsym(handle, entry_symbol);
    if (!entry)
        return failure(loader_error());
    return entry;
}

} // namespace quelvarn::platform
