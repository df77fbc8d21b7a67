/*
 * Sets up the process log: the filter comes from QUELVARN_LOG, colour is on unless NO_COLOR is
 * non-empty, and output also goes to logs/quelvarn.log in the data folder. Before the file is
 * opened it is rotated once it passes kLogRotateBytes, moving it to a single ".1" copy that each
 * rotation replaces. If any file step fails, logging is still installed, only without a file.
 */
#include <desktop/logfile.h>

#include <cstdlib>
#include <optional>
#include <string_view>
#include <sys/stat.h>

#include <core/fd.h>
#include <core/log.h>
#include <core/text.h>
#include <desktop/paths.h>

#include <fcntl.h>

namespace quelvarn::desktop {

void rotate_log_file(std::filesystem::path const& log_file) {
    std::error_code error;
    auto size = std::filesystem::file_size(log_file, error);
    // A missing file or a failed size query skips rotation; a file exactly at the limit is kept.
    if (error || size <= kLogRotateBytes)
        return;
    auto previous = log_file;
    previous += ".1";
    // A failed rename is ignored, and the sink then keeps appending to the large file.
    std::filesystem::rename(log_file, previous, error);
}

namespace {

std::optional<std::filesystem::path> prepare_log_file() {
    auto data_dir = default_data_dir();
    if (!data_dir)
        return std::nullopt;
    auto folder = logs_dir(*data_dir);
    // The data folder keeps owner-only access whoever creates it first.
    if (!create_data_dir(*data_dir).has_value())
        return std::nullopt;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        return std::nullopt;
    auto file = folder / "quelvarn.log";
    rotate_log_file(file);
    // Create it with 0666 before the mask; the sink then appends.
    if (!core::open_fd(file, O_WRONLY | O_APPEND | O_CREAT, 0666).has_value())
        return std::nullopt;
    return file;
}

} // namespace

void setup_logging() {
    std::optional<std::string_view> value;
    // A value that is not valid UTF-8 is treated as if QUELVARN_LOG were unset.
    if (char const* raw = std::getenv("QUELVARN_LOG"); raw && core::is_valid_utf8(raw))
        value = raw;
    char const* no_colour = std::getenv("NO_COLOR");
    // NO_COLOR set to an empty string still leaves colour on.
    bool colour = !(no_colour && *no_colour);
    core::install_logging({core::build_log_filter(value), colour, prepare_log_file()});
}

} // namespace quelvarn::desktop
