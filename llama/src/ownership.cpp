/*
 * Tracks the inference backend processes this program starts, so they can be stopped if the
 * program ends without stopping them. Each running instance keeps a JSON list of its backends in a
 * records-folder file named by its own pid and start time. register_backend and
 * update_backend_records rewrite that file under one process-wide mutex. On a later start,
 * stop_stale_backends scans the folder and skips files whose owner still runs. It kills recorded
 * backends whose pid, start time and executable still match, then empties those files. A guard
 * program can also be spawned per backend, watched by a reaper thread that BackendGuard's
 * destructor joins.
 */
#include <llama/ownership.h>

#include <mutex>
#include <system_error>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <core/fd.h>
#include <core/json.h>
#include <core/log.h>
#include <core/numbers.h>
#include <core/text.h>
#include <core/thread.h>
#include <platform/current_exe.h>
#include <platform/process_facts.h>
#include <platform/subprocess.h>

#include "log_targets.h"

namespace quelvarn::llama {

namespace {

// Set by remember_backend_paths; an absent folder turns off record files and an absent program
// turns off guards.
struct RememberedPaths {
    std::optional<std::filesystem::path> records_folder;
    std::optional<std::filesystem::path> guard_program;
};

// Function-local static; the one mutex covers both the remembered paths and every
// read-change-write of a record file.
std::mutex& lock_backend_records() {
    static std::mutex mutex;
    return mutex;
}

RememberedPaths& remembered() {
    static RememberedPaths paths;
    return paths;
}

// Called with lock_backend_records held.
std::optional<std::filesystem::path> records_path_locked() {
    auto const& folder = remembered().records_folder;
    if (!folder)
        return std::nullopt;
    // The name joins this process's pid and start time, for example 4120-987654.json, so a later
    // run can tell whether a live process with that pid is still the owner. Without a folder or an
    // identity, no file is used.
    auto pid = static_cast<std::uint64_t>(::getpid());
    auto identity = platform::process_identity(pid);
    if (!identity)
        return std::nullopt;
    return *folder / fmt::format("{}-{}.json", pid, identity->start_time);
}

// A record needs pid, start_time and a string exe, with pid and start time readable as their
// integer types. port may be missing or null, but a present port that cannot be read as 16 bits
// rejects the whole record.
std::optional<BackendRecord> record_from_json(core::Json const& object) {
    auto const* pid = core::find_member(object, "pid");
    auto const* start_time = core::find_member(object, "start_time");
    auto const* exe = core::find_member(object, "exe");
    auto const* port = core::find_member(object, "port");
    if (!pid || !start_time || !exe || !exe->is_string())
        return std::nullopt;
    auto pid_value = core::read_integer<std::uint32_t>(*pid, "pid");
    auto start_value = core::read_integer<std::uint64_t>(*start_time, "start_time");
    if (!pid_value || !start_value)
        return std::nullopt;
    BackendRecord record{*pid_value, *start_value, exe->get<std::string>(), std::nullopt};
    if (port && !port->is_null()) {
        auto port_value = core::read_integer<std::uint16_t>(*port, "port");
        if (!port_value)
            return std::nullopt;
        record.port = *port_value;
    }
    return record;
}

// Compares resolved paths so links and relative forms match. When either path cannot be resolved,
// such as a file that no longer exists, it falls back to comparing the text as given.
bool same_executable(std::filesystem::path const& running, std::string const& recorded) {
    std::error_code error_a;
    std::error_code error_b;
    auto a = std::filesystem::canonical(running, error_a);
    auto b = std::filesystem::canonical(std::filesystem::path(recorded), error_b);
    if (error_a || error_b)
        return running.string() == recorded;
    return a == b;
}

// The owner's pid and start time from a file stem "<pid>-<start time>".
std::optional<std::pair<std::uint32_t, std::uint64_t>> owner_of(std::filesystem::path const& file) {
    // Splits at the first dash: 4120-987654.json gives (4120, 987654). A stem that is not UTF-8,
    // has no dash or has a part parse_unsigned rejects yields nothing, and the caller skips the
    // file.
    auto stem = file.stem().string();
    if (!core::is_valid_utf8(stem))
        return std::nullopt;
    auto dash = stem.find('-');
    if (dash == std::string::npos)
        return std::nullopt;
    auto pid = core::parse_unsigned<std::uint32_t>(std::string_view(stem).substr(0, dash), core::LeadingPlus::Allowed);
    auto start =
        core::parse_unsigned<std::uint64_t>(std::string_view(stem).substr(dash + 1), core::LeadingPlus::Allowed);
    if (!pid || !start)
        return std::nullopt;
    return std::pair{*pid, *start};
}

} // namespace

void remember_backend_paths(std::optional<std::filesystem::path> records_folder,
                            std::optional<std::filesystem::path> guard_program) {
    std::lock_guard lock(lock_backend_records());
    // Both paths are replaced together, so a call with nullopt also clears them.
    remembered() = {std::move(records_folder), std::move(guard_program)};
}

std::optional<std::filesystem::path> backend_records_path() {
    std::lock_guard lock(lock_backend_records());
    return records_path_locked();
}

// An unreadable file, invalid JSON, a non-array or any single bad element all give an empty list.
// replace_records_of then rewrites the file with only its new entry.
std::vector<BackendRecord> read_backend_records(std::filesystem::path const& path) {
    auto text = core::read_file(path);
    if (!text)
        return {};
    auto json = core::parse_json_strict(*text);
    if (!json || !json->is_array())
        return {};
    std::vector<BackendRecord> records;
    for (auto const& element : *json) {
        auto record = record_from_json(element);
        if (!record)
            return {};
        records.push_back(std::move(*record));
    }
    return records;
}

// Keys are written in a fixed order with a two-space indent; a missing port becomes null, which
// record_from_json reads back as no port.
std::string backend_records_text(std::vector<BackendRecord> const& records) {
    core::OrderedJson list = core::OrderedJson::array();
    for (auto const& record : records) {
        core::OrderedJson object;
        object["pid"] = record.pid;
        object["start_time"] = record.start_time;
        object["exe"] = record.exe;
        object["port"] = core::json_or_null(record.port);
        list.push_back(std::move(object));
    }
    return list.dump(2);
}

core::Status write_backend_records(std::filesystem::path const& path, std::vector<BackendRecord> const& records) {
    std::error_code error;
    // An empty list deletes the file instead of writing []. A file that is already absent is not
    // an error, because remove returns false without setting error.
    if (records.empty()) {
        if (!std::filesystem::remove(path, error) && error)
            return core::fail(core::core_error_from_io(error));
        return {};
    }
    // Non-UTF-8 program paths or file paths are refused before anything is written, so any old
    // file stays in place.
    for (auto const& record : records)
        if (!core::is_valid_utf8(record.exe))
            return core::fail(core::CoreError::invalid_input("a server's program path is not UTF-8"));
    if (!core::is_valid_utf8(path.string()))
        return core::fail(core::CoreError::invalid_input("the record file's path is not UTF-8"));
    // The folder creation's error is not checked here; a missing folder shows up in the atomic
    // write that follows.
    std::filesystem::create_directories(path.parent_path(), error);
    return core::write_file_atomic(path, backend_records_text(records),
                                   {.temporary = core::TemporaryName::ReplacedExtension});
}

namespace {

// A record file that cannot be written leaves the old one as it was; the next start's clean-up and the
// guards cover the difference, so this is only a warning.
void report_write(std::filesystem::path const& path, core::Status const& written) {
    if (!written)
        core::log_warn(kOwnershipLog, "could not write the backend records",
                       {{"path", path.string()}, {"error", written.error().display()}});
}

// One read-change-write of this process's record file under the lock: drops the pid's records and
// appends `added` when given.
void replace_records_of(std::uint32_t pid, std::optional<BackendRecord> added) {
    // The read, filter and write all happen under the lock, so two backends registering at once
    // cannot drop each other's entry.
    std::lock_guard lock(lock_backend_records());
    auto path = records_path_locked();
    if (!path)
        return;
    auto records = read_backend_records(*path);
    // Removing the pid first means a repeated registration replaces its entry rather than adding a
    // duplicate.
    std::erase_if(records, [pid](BackendRecord const& record) { return record.pid == pid; });
    if (added)
        records.push_back(std::move(*added));
    report_write(*path, write_backend_records(*path, records));
}

} // namespace

void register_backend(std::uint32_t pid, std::uint64_t start_time, std::filesystem::path const& exe,
                      std::uint16_t port) {
    replace_records_of(pid, BackendRecord{pid, start_time, exe.string(), port});
}

void update_backend_records(std::uint32_t pid) {
    // Drops the pid's entry; when it was the last one, write_backend_records deletes the file.
    replace_records_of(pid, std::nullopt);
}

// Shared by the guard and its reaper thread. The mutex orders the destructor's kill against the
// reaper's reap, and reaped tells the destructor the pid is no longer the guard's.
struct BackendGuard::Watch {
    explicit Watch(platform::Subprocess started)
        : child(std::move(started)) {}
    std::mutex mutex;
    platform::Subprocess child;
    bool reaped = false;
};

namespace {

// Waits for the guard to end without reaping it, so its pid cannot go to another process before the
// owner has had its last chance to signal it; then reaps it under the watch's lock.
void reap_guard(BackendGuard::Watch& watch, pid_t pid) {
    siginfo_t info{};
    // WNOWAIT leaves the ended child as a zombie, so its pid stays reserved. The loop retries only
    // on EINTR and stops on success or any other error.
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::lock_guard lock(watch.mutex);
    (void)watch.child.wait();
    watch.reaped = true;
}

} // namespace

BackendGuard::~BackendGuard() {
    // A default-constructed guard has no watch and does nothing.
    if (!m_watch)
        return;
    if (!m_reaper.joinable())
        return; // unwatched: the child's own handle kills and reaps it
    {
        std::lock_guard lock(m_watch->mutex);
        if (!m_watch->reaped)
            m_watch->child.signal(SIGKILL);
    }
    m_reaper.join();
}

// Returns an empty guard when no guard program is remembered or the spawn fails; a failed spawn is
// only logged as a warning.
BackendGuard start_backend_guard(std::uint32_t server_pid, std::uint64_t server_start_time) {
    std::optional<std::filesystem::path> program;
    {
        std::lock_guard lock(lock_backend_records());
        program = remembered().guard_program;
    }
    if (!program)
        return {};
    // The guard gets a marker argument, this process's pid and the server's pid and start time,
    // with both child streams set to Null.
    platform::SpawnOptions options{*program,
                                   {"__quelvarn-backend-guard", std::to_string(::getpid()), std::to_string(server_pid),
                                    std::to_string(server_start_time)},
                                   {},
                                   platform::ChildStream::Null,
                                   platform::ChildStream::Null};
    auto child = platform::Subprocess::spawn(options);
    if (!child) {
        core::log_warn(kOwnershipLog, "could not start the backend guard",
                       {{"error", core::os_error_text(child.error())}});
        return {};
    }
    BackendGuard guard;
    guard.m_watch = std::make_shared<BackendGuard::Watch>(std::move(*child));
    auto const pid = guard.m_watch->child.pid();
    // Without a reaper the guard runs on unwatched until its owner releases it.
    if (auto reaper =
            core::spawn_named("quelvarn-guard-reaper", [watch = guard.m_watch, pid] { reap_guard(*watch, pid); }))
        guard.m_reaper = std::move(*reaper);
    return guard;
}

void stop_stale_backends(std::filesystem::path const& data_folder) {
    auto executable = platform::current_executable();
    // Remembers the folder, and the current executable as the guard program, before scanning. If
    // the executable cannot be found, this run starts no guards.
    remember_backend_paths(data_folder / "backends", executable ? std::optional(*executable) : std::nullopt);
    std::error_code error;
    // A missing or unreadable folder leaves nothing to clean.
    std::filesystem::directory_iterator entries(data_folder / "backends", error);
    if (error)
        return;
    std::vector<std::uint32_t> stopped;
    for (auto const& entry : entries) {
        auto const& file = entry.path();
        if (file.extension() != ".json")
            continue;
        auto owner = owner_of(file);
        if (!owner)
            continue;
        auto owner_identity = platform::process_identity(owner->first);
        // The owner still runs with the same start time, so its backends are left alone.
        if (owner_identity && owner_identity->start_time == owner->second)
            continue;
        for (auto const& record : read_backend_records(file)) {
            auto identity = platform::process_identity(record.pid);
            // A recorded pid now held by another process, shown by a different or missing start
            // time, is skipped.
            if (!identity || identity->start_time != record.start_time)
                continue;
            // When the running process's executable is unknown, this check is skipped and the kill
            // rests on pid and start time alone.
            if (identity->executable && !same_executable(*identity->executable, record.exe))
                continue;
            if (platform::kill_process(record.pid)) {
                core::log_warn(kOwnershipLog, "stopped a backend left running by an earlier session",
                               {{"pid", record.pid}});
                stopped.push_back(record.pid);
            }
        }
        // The stale file is emptied, which deletes it, whether or not every kill succeeded.
        report_write(file, write_backend_records(file, {}));
    }
    if (!stopped.empty())
        core::log_warn(kOwnershipLog, "stopped inference backends left by an earlier session",
                       {{"stopped", fmt::format("[{}]", fmt::join(stopped, ", "))}});
}

} // namespace quelvarn::llama
