#pragma once
// The initial memory a WebAssembly module file asks for, read from its section headers alone.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace quelvarn::plugin_host {

// The largest initial size, in 64 KiB pages, of the memories the module defines: 0 when it defines none;
// none when the file cannot be read or its headers are not those of a module this host reads (a 64-bit
// memory, a section cut short). Reads the headers up to the memory section and skips the rest, so that
// installing a large module costs no second reading of it (the interpreter's reader wants the whole
// module). Blocking; any thread.
std::optional<std::uint64_t> initial_memory_pages(std::filesystem::path const& module);

} // namespace quelvarn::plugin_host
