#pragma once
// The window layer (GTK, WebKitGTK, the page bridge and the embedded page) is a private shared library
// beside the executable, <folder of the executable>/../lib/quelvarn/libquelvarn-window.so, so that only
// the window role loads those libraries. The library exports one C entry point. Both sides are built
// from one tree with one compiler, so the C++ types of window_app.h cross it as they are; the entry's
// name carries a version, and a library of another version is refused by name.
//
// The library's references to core (logging, threads) resolve against the executable, which exports
// them: one logging set-up and one thread registry per process.

#include <filesystem>
#include <string_view>

#include <platform/window_app.h>

namespace quelvarn::platform {

inline constexpr std::string_view kWindowLibraryFile = "libquelvarn-window.so";
inline constexpr char kWindowEntrySymbol[] = "quelvarn_window_run_v1";

// The entry: runs the window over the library's embedded page (it fills hooks->generate_context) and
// returns the exit status, like run_window.
using WindowEntry = int (*)(WindowOptions const* options, WindowHooks* hooks);

std::filesystem::path window_library_path(std::filesystem::path const& executable);

// Main thread only; blocks until the window closes. When the library is missing, cannot be loaded or
// lacks the entry, writes "cannot load the window library {path}: {reason}" (the loader's own text) to
// standard error and returns 101, the status of the window's other start failures.
int run_window_library(std::filesystem::path const& executable, WindowOptions options, WindowHooks hooks);

} // namespace quelvarn::platform
