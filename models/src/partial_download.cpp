// The files of an unfinished download: the resume marker's text form, the free-space test and the
// removal of the partial file with its marker.

#include <models/download.h>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <models/model_store.h>

#include "json_fields.h"

namespace quelvarn::models {

using core::CoreError;
using core::Result;

namespace {

// Only a JSON string is accepted; a number or null is an error that names the field.
Result<std::string> read_marker_text(core::Json const& value, std::string_view what) {
    if (!value.is_string())
        return core::fail(CoreError::invalid_input(fmt::format("{} must be text", what)));
    return value.get<std::string>();
}

// An absent member and JSON null both mean no value; any other value must read as an unsigned
// 64-bit integer.
Result<std::optional<std::uint64_t>> read_optional_count(core::Json const* value, std::string_view what) {
    if (!value || value->is_null())
        return std::optional<std::uint64_t>();
    return std::optional<std::uint64_t>(TRY(core::read_integer<std::uint64_t>(*value, what)));
}

Result<std::optional<std::string>> read_optional_text(core::Json const* value, std::string_view what) {
    if (!value || value->is_null())
        return std::optional<std::string>();
    return std::optional<std::string>(TRY(read_marker_text(*value, what)));
}

// The positional form is [url, total_bytes, sha256, started_at], such as ["u", 1024, null, 5].
// Entries 1 and 2 may be null, but a wrong element count is rejected.
Result<PartialMarker> marker_from_array(core::Json const& values) {
    if (values.size() != 4)
        return core::fail(CoreError::invalid_input("a resume marker holds four values"));
    PartialMarker marker;
    marker.url = TRY(read_marker_text(values[0], "url"));
    marker.total_bytes = TRY(read_optional_count(&values[1], "total_bytes"));
    marker.sha256 = TRY(read_optional_text(&values[2], "sha256"));
    marker.started_at = TRY(core::read_integer<std::uint64_t>(values[3], "started_at"));
    return marker;
}

// Only url and started_at are required. Members the marker does not use are ignored.
Result<PartialMarker> marker_from_object(core::Json const& object) {
    auto const* url = core::find_member(object, "url");
    auto const* started_at = core::find_member(object, "started_at");
    if (!url)
        return core::fail(CoreError::invalid_input("missing field url"));
    if (!started_at)
        return core::fail(CoreError::invalid_input("missing field started_at"));
    PartialMarker marker;
    marker.url = TRY(read_marker_text(*url, "url"));
    marker.total_bytes = TRY(read_optional_count(core::find_member(object, "total_bytes"), "total_bytes"));
    marker.sha256 = TRY(read_optional_text(core::find_member(object, "sha256"), "sha256"));
    marker.started_at = TRY(core::read_integer<std::uint64_t>(*started_at, "started_at"));
    return marker;
}

// Unlinks when the file's metadata can be read; a file that is not there is no failure.
core::Status remove_if_present(std::filesystem::path const& path) {
    // Uses lstat, so a dangling symlink is still removed. If lstat fails for any reason,
    // permission included, nothing is done and success is reported.
    struct stat metadata {};
    if (::lstat(path.c_str(), &metadata) != 0)
        return {};
    // ENOENT here means the file vanished between the two calls, which counts as success.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return core::fail(
            CoreError::io(fmt::format("cannot remove {}: {}", path.string(), core::os_error_text(errno))));
    return {};
}

} // namespace

// Always writes the object form, with keys in this order and null for absent values;
// read_partial_marker also accepts the array form.
std::string partial_marker_text(PartialMarker const& marker) {
    core::OrderedJson json;
    json["url"] = marker.url;
    json["total_bytes"] = core::json_or_null(marker.total_bytes);
    json["sha256"] = core::json_or_null(marker.sha256);
    json["started_at"] = marker.started_at;
    return core::dump_compact(json);
}

Result<PartialMarker> read_partial_marker(std::string_view text) {
    // Any JSON value other than an array or an object, such as a string or a number, is rejected.
    auto json = TRY(core::parse_json_strict(text));
    if (json.is_array())
        return marker_from_array(json);
    if (json.is_object())
        return marker_from_object(json);
    return core::fail(CoreError::invalid_input("a resume marker is an object or an array"));
}

// With no free-space figure, the check is skipped.
core::Status disk_space_error(std::uint64_t size, std::uint64_t already, std::optional<std::uint64_t> free_disk_bytes,
                              std::string_view id) {
    if (!free_disk_bytes)
        return {};
    // Bytes already downloaded count against the size; if more than the size is already there, the
    // remaining need is 0 and only the headroom is required.
    auto const remaining = already > size ? 0 : size - already;
    // Saturates rather than wrapping. For example, size 1000 MiB with 400 MiB already present
    // needs 600 MiB plus kDownloadDiskHeadroom.
    auto const needed = remaining > UINT64_MAX - kDownloadDiskHeadroom ? UINT64_MAX : remaining + kDownloadDiskHeadroom;
    if (needed <= *free_disk_bytes)
        return {};
    // Both figures are shown in whole mebibytes, truncated by the shift.
    return core::fail(CoreError::invalid_input(
        fmt::format("{} needs {} MB and this disk has {} MB free. Free up space or choose a smaller model.", id,
                    needed >> 20, *free_disk_bytes >> 20)));
}

// Removes the partial file before its marker and stops at the first failure, so a failure here
// never leaves a partial file without its marker.
core::Status remove_partial_download(std::filesystem::path const& folder, std::string_view id) {
    auto weights = TRY(model_file_path(folder, id));
    auto partial = partial_path(weights);
    TRY_VOID(remove_if_present(partial));
    return remove_if_present(marker_path(partial));
}

} // namespace quelvarn::models
