#pragma once
// The file side of the transcript commands: reading a transcript the user picked and replacing a
// file's contents. Blocking; any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include <core/error.h>

namespace quelvarn::desktop::commands {

// The whole file (at most `limit` bytes) as UTF-8 text, after the path, type and size checks.
core::Result<std::string> read_transcript_file(std::string const& path, std::size_t limit);

// The text after the last "." of the last component, lower-cased; empty when there is none (a name
// whose only "." is its first character has none).
std::string lower_case_extension(std::string_view path);

// Checks the parent folder, then writes `contents` to a new file beside `path` and renames it over
// `path`. An existing file keeps its permissions; a link is followed to the file it names.
core::Status replace_file_contents(std::string const& path, std::string_view contents);

} // namespace quelvarn::desktop::commands
