#pragma once
// The window layer (GTK, WebKitGTK, the page bridge and the embedded page) is a private shared library
// beside the executable, <folder of the executable>/../lib/quelvarn/libquelvarn-window.so, so that only
// the window role loads those libraries. The library exports one C entry point, whose type belongs to
// the window layer (platform_window/window_app.h): both sides are built from one tree with one
// compiler, so its C++ types cross as they are; the entry's name carries a version, and a library of
// another version is refused by name. Opening it needs none of the window's headers.
//
// The library's references to core (logging, threads) resolve against the executable, which exports
// them: one logging set-up and one thread registry per process.

#include <filesystem>
#include <string_view>

#include <core/error.h>

namespace quelvarn::platform {

inline constexpr std::string_view kWindowLibraryFile = "libquelvarn-window.so";
inline constexpr char kWindowEntrySymbol[] = "quelvarn_window_run_v1";

std::filesystem::path window_library_path(std::filesystem::path const& executable);

// Opens the library beside `executable` and returns its entry, to be called as a WindowEntry. When the
// library is missing, cannot be loaded or lacks the entry, the error's text is "cannot load the window
// library {path}: {reason}" (the loader's own). Main thread only.
core::Result<void*> open_window_library(std::filesystem::path const& executable);

} // namespace quelvarn::platform
