#pragma once
// Libraries that only one role needs (the window layer, the PDF reader) are private shared objects
// beside the executable, <folder of the executable>/../lib/quelvarn/<file>, opened with dlopen by
// that role alone, so that the other roles never load what they pull in. Each exports one C entry
// whose name carries a version. Any thread may call these.

#include <filesystem>
#include <string_view>

#include <core/error.h>

namespace quelvarn::platform {

std::filesystem::path private_library_path(std::filesystem::path const& executable, std::string_view file);

// Opens the library with every symbol resolved now, so that one that does not fit this executable
// fails here with the loader's text rather than in the middle of its work, and returns its entry. The
// handle is never closed. On failure the error's text is "cannot load the {what} library {path}:
// {reason}", the reason being the loader's own.
core::Result<void*> open_private_library_entry(std::string_view what, std::filesystem::path const& library,
                                               char const* entry_symbol);

} // namespace quelvarn::platform
