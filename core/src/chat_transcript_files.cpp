/*
 * Reads transcript files and saves exported text, with file-system checks on both sides. Reading
 * needs an absolute path and resolves it to its canonical form. It refuses anything that is not a
 * regular file or is over the limit, then reads at most that many bytes and requires valid UTF-8
 * before the JSON is parsed. Saving checks the path, size, extension and parent folder, then
 * writes atomically, through a link to its target.
 */
#include <core/chat_transcript.h>

#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <core/fd.h>
#include <core/text.h>

namespace quelvarn::core {

namespace {

constexpr std::size_t kBytesPerMb = 1048576;

// The whole file (at most `limit` bytes) as UTF-8 text, after the path, type and size checks.
Result<std::string> read_text_file_at(std::string const& path, std::size_t limit) {
    // Relative paths are refused, so the result never depends on the working directory.
    if (path.empty() || path.front() != '/')
        return fail(CoreError::invalid_input("a file is opened by its full path"));
    auto canonical = canonical_path(path);
    if (!canonical)
        return fail(
            CoreError::invalid_input(fmt::format("{} cannot be opened: {}", excerpt(path), canonical.error().text)));
    struct stat info {};
    // stat runs on the canonical path, so it checks the same file that open_fd opens below.
    if (::stat(canonical->c_str(), &info) != 0)
        return fail(CoreError::io(fmt::format("cannot read that file: {}", last_os_error().text)));
    if (!S_ISREG(info.st_mode))
        return fail(CoreError::invalid_input(fmt::format("{} is not a file", canonical->string())));
    auto size = static_cast<std::size_t>(info.st_size);
    if (size > limit)
        return fail(CoreError::invalid_input(fmt::format("that file is {} MB, and Quelvarn reads up to {} MB here",
                                                         size / kBytesPerMb, limit / kBytesPerMb)));
    auto fd = open_fd(*canonical, O_RDONLY);
    if (!fd)
        return fail(CoreError::io(fmt::format("cannot open that file: {}", fd.error().text)));
    // The limit is passed again because the file may have grown between stat and the read.
    auto text = read_at_most(fd->get(), limit);
    if (!text)
        return fail(CoreError::invalid_input(fmt::format("that file is not text: {}", text.error().text)));
    if (!is_valid_utf8(*text))
        return fail(CoreError::invalid_input("that file is not text: stream did not contain valid UTF-8"));
    return text;
}

// The text after the last "." of the last component, lower-cased; empty when there is none (a name
// whose only "." is its first character has none).
std::string lower_case_extension(std::string_view path) {
    // With no "/", rfind's npos plus one wraps to 0, so the whole path is the name. Examples:
    // "/tmp/notes.MD" gives "md", "a.tar.gz" gives "gz", "/tmp/.bashrc" gives "".
    auto name = path.substr(path.rfind('/') + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return {};
    return to_lower_full(name.substr(dot + 1));
}

// The file a save writes: the target of a link, else the path itself.
std::filesystem::path save_target(std::string const& path) {
    struct stat info {};
    // lstat looks at the path itself. Only a link that resolves is swapped for its target, so the
    // atomic write replaces the target, not the link. A dangling link falls back to its own path.
    if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
        if (auto resolved = canonical_path(path))
            return *resolved;
    return path;
}

// Checks the parent folder, then replaces the file's contents.
Status replace_file_contents(std::string const& path, std::string_view contents) {
    std::filesystem::path const target(path);
    // "/" is its own parent and a bare name has none; both are refused.
    if (!target.has_parent_path() || target.parent_path() == target)
        return fail(CoreError::invalid_input("that location has no folder to write into"));
    auto parent = target.parent_path().string();
    struct stat info {};
    // The parent is checked rather than the file, so a file that does not exist yet can be
    // created.
    if (::stat(parent.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return fail(CoreError::invalid_input(fmt::format("{} is not a folder", excerpt(parent))));
    auto written = write_file_atomic(save_target(path), contents,
                                     {.mode = 0666, .temporary = TemporaryName::Unique, .keep_mode = true});
    if (!written)
        return fail(CoreError::io(fmt::format("cannot save the file: {}", written.error().text)));
    return {};
}

} // namespace

Result<Transcript> read_transcript_file(std::string const& path) {
    return parse_transcript_text(TRY(read_text_file_at(path, kTranscriptFileLimit)));
}

Result<Transcript> parse_transcript_text(std::string_view text) {
    auto document = parse_json_strict(text);
    // A JSON parse error and a shape error both end up under the same "not a Quelvarn transcript"
    // prefix.
    auto transcript = document ? transcript_from_json(*document) : fail(std::move(document).error());
    if (!transcript)
        return fail(
            CoreError::invalid_input(fmt::format("this is not a Quelvarn transcript: {}", transcript.error().text)));
    return transcript;
}

Result<std::string> save_text_file(std::string const& path, std::string_view contents) {
    if (path.empty() || path.front() != '/')
        return fail(CoreError::invalid_input("a file is saved to a full path"));
    if (contents.size() > kTranscriptFileLimit)
        return fail(
            CoreError::invalid_input(fmt::format("this export is {} MB, and Quelvarn writes up to {} MB",
                                                 contents.size() / kBytesPerMb, kTranscriptFileLimit / kBytesPerMb)));
    // The root folder has no name to check, only no folder to write into: tell the user that.
    if (path.find_first_not_of('/') == std::string::npos)
        return fail(CoreError::invalid_input("that location has no folder to write into"));
    auto extension = lower_case_extension(path);
    // The check runs after lower-casing, so "Chat.JSON" passes; a path with no extension is
    // refused with an empty one shown.
    if (extension != "md" && extension != "json" && extension != "txt")
        return fail(CoreError::invalid_input(
            fmt::format("Quelvarn saves .md, .json and .txt files, not .{}", excerpt(extension))));
    TRY_VOID(replace_file_contents(path, contents));
    // Returns the path as given, even when a link's target was the file written.
    return path;
}

} // namespace quelvarn::core
