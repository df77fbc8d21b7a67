#pragma once
// What a companion program answered to its probes, kept in a file of the data folder so that an
// unchanged program is asked once, not at every run. The file holds the answer of one program next to
// that program's path, size, modification time and inode; a program that differs in any of them is
// asked again. Any thread; blocks on one small read or write. Processes may share the file: it is
// replaced whole, so a reader sees one answer or none.

#include <cstdint>
#include <filesystem>
#include <optional>

#include <core/json.h>

namespace quelvarn::core {

// One state of a program file (links followed).
struct ProgramStamp {
    std::filesystem::path path;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::uint64_t inode = 0;
    bool operator==(ProgramStamp const&) const = default;
};

// None when the file cannot be examined.
std::optional<ProgramStamp> stamp_program(std::filesystem::path const& path);

class ProbeCache {
public:
    explicit ProbeCache(std::filesystem::path file)
        : m_file(std::move(file)) {}

    std::filesystem::path const& file() const { return m_file; }
    // The answer kept for exactly this stamp; none when the file is missing, unreadable or malformed,
    // or holds another program or another state of it.
    std::optional<Json> answer_for(ProgramStamp const& stamp) const;
    // Keeps `answer` when the program still has the stamp `before` (taken before it was asked), so an
    // answer is never filed under a program that changed meanwhile. A failure to write is logged at
    // DEBUG and otherwise ignored: the program is then asked again next time.
    void keep_if_unchanged(ProgramStamp const& before, Json const& answer) const;

private:
    std::filesystem::path m_file;
};

} // namespace quelvarn::core
