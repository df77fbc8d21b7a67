/*
 * Writes executable /bin/sh test scripts, including a wrapper that logs its first argument before
 * running a real program, and counts lines in a file.
 */
#include <test_support/program_script.h>

#include <algorithm>
#include <string>

#include <test_support/temp_dir.h>

namespace quelvarn::test {

void write_script(std::filesystem::path const& path, std::string_view body) {
    write_text_file(path, "#!/bin/sh\n" + std::string(body));
    // owner_all replaces every permission bit, leaving read, write and execute for the owner only.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

void write_logging_wrapper(std::filesystem::path const& wrapper, std::filesystem::path const& log,
                           std::filesystem::path const& program) {
    // Each run appends only $1 to the log, one line per call. exec then replaces the shell with
    // the program and passes all arguments, so the exit status and output come from the program.
    write_script(wrapper, "echo \"$1\" >> '" + log.string() + "'\nexec '" + program.string() + "' \"$@\"\n");
}

std::size_t count_lines(std::filesystem::path const& path) {
    auto const text = read_text_file(path);
    // Counts newline characters only, so a last line without a trailing newline is not counted.
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

} // namespace quelvarn::test
