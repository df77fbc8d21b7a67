/*
 * Keeps a program's probe answer in one JSON file, tied to a stamp of the program file: path,
 * size, modification time in nanoseconds and inode. answer_for returns the kept answer only when
 * every stamp field in the file equals the current stamp, treating an unreadable or malformed file
 * as a miss. keep_if_unchanged stamps the program again before saving, so an answer gathered while
 * the program changed is not kept, and writes the record atomically with mode 0600 through a
 * uniquely named temporary.
 */
#include <core/probe_cache.h>

#include <system_error>

#include <sys/stat.h>

#include <core/fd.h>
#include <core/log.h>

#include "log_targets.h"

namespace quelvarn::core {

namespace {

// A kept answer is a few kilobytes (the option names of --help); anything far larger is not ours.
constexpr std::size_t kFileLimit = 1 << 20;

// The four fields both written into the record and compared by answer_for, so a field added here
// takes part in both.
Json stamp_json(ProgramStamp const& stamp) {
    return Json{{"path", stamp.path.string()},
                {"size", stamp.size},
                {"modified_ns", stamp.modified_ns},
                {"inode", stamp.inode}};
}

} // namespace

std::optional<ProgramStamp> stamp_program(std::filesystem::path const& path) {
    struct stat facts {};
    if (::stat(path.c_str(), &facts) != 0)
        return std::nullopt;
    // Seconds and nanoseconds combined: 12 s and 500 ns give 12000000500.
    auto const modified = static_cast<std::int64_t>(facts.st_mtim.tv_sec) * 1'000'000'000 + facts.st_mtim.tv_nsec;
    return ProgramStamp{path, static_cast<std::uint64_t>(facts.st_size), modified,
                        static_cast<std::uint64_t>(facts.st_ino)};
}

std::optional<Json> ProbeCache::answer_for(ProgramStamp const& stamp) const {
    auto text = read_file(m_file, kFileLimit);
    if (!text)
        return std::nullopt;
    // A file cut off at kFileLimit fails to parse and is a miss like any other malformed file.
    auto kept = parse_json_strict(*text);
    if (!kept || !kept->is_object())
        return std::nullopt;
    auto const* answer = find_member(*kept, "answer");
    if (!answer)
        return std::nullopt;
    auto const wanted = stamp_json(stamp);
    // Any stamp field absent or different, e.g. a rebuilt program with a new size, discards the
    // answer.
    for (auto const& [key, value] : wanted.items())
        if (auto const* member = find_member(*kept, key); !member || *member != value)
            return std::nullopt;
    return *answer;
}

void ProbeCache::keep_if_unchanged(ProgramStamp const& before, Json const& answer) const {
    // If the program changed or vanished since `before` was taken, the answer may describe another
    // build and is dropped.
    if (stamp_program(before.path) != before)
        return;
    auto record = stamp_json(before);
    record["answer"] = answer;
    std::error_code error;
    // A failure to create the directory is ignored here; it shows up as the write failing, which
    // is only logged at debug level.
    std::filesystem::create_directories(m_file.parent_path(), error);
    auto written = write_file_atomic(m_file, dump_compact(record), {.mode = 0600, .temporary = TemporaryName::Unique});
    if (!written)
        log_debug(kProbeCacheLog, "could not keep a program's answer",
                  {{"path", m_file}, {"error", written.error().display()}});
}

} // namespace quelvarn::core
