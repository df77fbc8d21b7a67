#include <models/model_import.h>

#include <cerrno>
#include <fcntl.h>
#include <span>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <core/fd.h>
#include <core/ids.h>
#include <core/log.h>
#include <core/numbers.h>
#include <core/text.h>
#include <models/model_store.h>

#include "copy_writer.h"
#include "log_targets.h"
#include "parallel_digest.h"

namespace quelvarn::models {

namespace fs = std::filesystem;
using core::CoreError;
using core::Result;

namespace {

constexpr std::string_view kImportingSuffix = ".gguf.importing";
constexpr int kCreateAttempts = 3;

// The model file a temporary import becomes: "{target}.importing" without its suffix.
fs::path target_of(fs::path const& temporary) {
    auto const& text = temporary.native();
    return fs::path(text.substr(0, text.size() - std::string_view(".importing").size()));
}

// Unlinks a temporary import unless a live import holds its lock; true when it was removed. An import
// writes its model's record just before the rename, so a record whose model file never arrived goes too
// (and the record's own temporary file), while the lock keeps another import of the same model out.
bool remove_if_unlocked(fs::path const& path) {
    auto fd = core::open_fd(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd && ::flock(fd->get(), LOCK_EX | LOCK_NB) != 0)
        return false;
    remove_sidecar_without_model(target_of(path));
    return ::unlink(path.c_str()) == 0;
}

// Whether the open file is still the one the path names: another import may have renamed it into
// place, or a clean-up removed it, between the open and the lock.
bool still_named(int fd, fs::path const& path) {
    struct stat opened {};
    struct stat named {};
    if (::fstat(fd, &opened) != 0 || ::stat(path.c_str(), &named) != 0)
        return false;
    return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino && opened.st_nlink > 0;
}

// The temporary copy, locked for as long as this import owns it; removed on every failure.
class TempCopy {
public:
    explicit TempCopy(fs::path path)
        : m_path(std::move(path)) {}
    ~TempCopy() {
        if (m_kept)
            return;
        if (m_fd.valid())
            ::unlink(m_path.c_str());
        else
            remove_if_unlocked(m_path); // never made by us: someone else's live copy stays
    }
    TempCopy(TempCopy const&) = delete;
    TempCopy& operator=(TempCopy const&) = delete;

    fs::path const& path() const { return m_path; }
    int fd() const { return m_fd.get(); }
    void keep() { m_kept = true; }

    // Created without truncation, locked, then emptied: a file being written by another import is never
    // cut, and one that left this name between open and lock (removed by a clean-up, or renamed into
    // place as a finished model) is made again rather than emptied.
    core::Status create() {
        for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
            auto fd = core::open_fd(m_path, O_WRONLY | O_CREAT, 0666);
            if (!fd)
                return failure(fd.error().text);
            if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0)
                return failure(errno == EWOULDBLOCK ? fmt::format("another import is writing {}", m_path.string())
                                                    : core::os_error_text(errno));
            if (!still_named(fd->get(), m_path))
                continue;
            if (::ftruncate(fd->get(), 0) != 0)
                return failure(core::os_error_text(errno));
            m_fd = std::move(*fd);
            return {};
        }
        return failure(fmt::format("{} was removed while it was being made", m_path.string()));
    }

private:
    static core::Status failure(std::string_view cause) {
        return core::fail(CoreError::io(fmt::format("cannot write into the models folder: {}", cause)));
    }

    fs::path m_path;
    core::UniqueFd m_fd;
    bool m_kept = false;
};

Result<std::size_t> read_some(int fd, std::span<unsigned char> buffer) {
    for (;;) {
        auto got = ::read(fd, buffer.data(), buffer.size());
        if (got >= 0)
            return static_cast<std::size_t>(got);
        if (errno != EINTR)
            return core::fail(core::last_os_error());
    }
}

// Copies the source into the temporary file and digests it in the same pass: each buffer is hashed on
// one thread and written on another while the next one is read; the digest in hex. The digest reads
// the very buffer that is written, so it is of exactly the bytes in the copy.
Result<std::string> copy_and_digest(fs::path const& path, int source, TempCopy const& temp, std::uint64_t size,
                                    std::atomic<bool> const& cancel, ImportProgressReporter const& progress) {
    // Both outlive the digest, which may still read one of them.
    CopyBuffer current(kImportBufferBytes);
    CopyBuffer next(kImportBufferBytes);
    auto digest = TRY(ParallelDigest::start("quelvarn-import-digest"));
    auto read_into = [&](CopyBuffer const& buffer) -> Result<std::size_t> {
        auto got = read_some(source, buffer.bytes());
        if (!got)
            return core::fail(CoreError::io(fmt::format("cannot read {}: {}", path.string(), got.error().text)));
        return *got;
    };
    std::uint64_t copied = 0;
    CopyWriter writer(temp.fd(), CopyWriter::Direct::WhenPossible);
    if (progress)
        progress({0, size});
    auto got = TRY(read_into(current));
    while (got > 0) {
        if (cancel.load(std::memory_order_relaxed))
            return core::fail(CoreError::runtime("the import was cancelled"));
        auto const bytes = current.bytes().first(got);
        digest->begin(bytes);
        writer.begin(bytes);
        auto following = read_into(next);
        digest->wait();
        if (auto written = writer.wait(); !written)
            return core::fail(
                CoreError::io(fmt::format("cannot copy into the models folder: {}", written.error().text)));
        if (!following)
            return core::fail(following.error());
        copied += got;
        if (progress)
            progress({copied, size});
        std::swap(current, next);
        got = *following;
    }
    TRY_VOID(writer.finish());
    if (copied != size)
        return core::fail(
            CoreError::io(fmt::format("the file changed while it was copied ({} of {} bytes)", copied, size)));
    return digest->finish();
}

// Gives the finished copy its model's name. The record is written first, so that whatever moment ends
// the process, a model file never stands without it: before the rename there is no model (the start-up
// clean-up removes the copy and its record), after it the whole model. The temporary file's lock keeps
// other imports of this model out meanwhile; one that finished while this one copied is found here.
core::Status place_model(TempCopy& temp, fs::path const& target, ModelDescriptor const& descriptor,
                         std::string const& digest) {
    struct stat metadata {};
    if (::stat(target.c_str(), &metadata) == 0)
        return core::fail(CoreError::invalid_input(fmt::format("a model named {} is already imported", descriptor.id)));
    TRY_VOID(write_sidecar(target, descriptor, NoTrustedChecksum{digest}));
    if (::rename(temp.path().c_str(), target.c_str()) != 0) {
        auto const cause = core::os_error_text(errno);
        ::unlink(sidecar_path(target).c_str());
        return core::fail(CoreError::io(fmt::format("cannot finish the copy: {}", cause)));
    }
    temp.keep();
    return {};
}

// The checks before anything is copied; the inspection and the model id.
Result<std::pair<GgufInspection, std::string>> check_source(fs::path const& folder, fs::path const& path,
                                                            ArchitectureCheck const& architecture_check,
                                                            FreeSpaceQuery const& free_space) {
    std::error_code error;
    if (!fs::is_regular_file(path, error))
        return core::fail(CoreError::not_found(fmt::format("{} is not a file", path.string())));
    TRY_VOID(check_gguf_magic(path));
    auto inspection = TRY(inspect_gguf(path, architecture_check));
    if (!inspection.problems.empty())
        return core::fail(CoreError::unsupported(import_problem_text(inspection.problems.front())));
    auto stem = path.stem().string();
    if (stem.empty() || !core::is_valid_utf8(stem))
        return core::fail(CoreError::invalid_input("the file has no usable name"));
    auto id = "imported-" + model_slug(stem, kImportSlugLimit);
    auto target = TRY(model_file_path(folder, id));
    struct stat metadata {};
    if (::stat(target.c_str(), &metadata) == 0)
        return core::fail(CoreError::invalid_input(fmt::format("a model named {} is already imported", id)));
    auto const needed = core::saturating_add(inspection.file_size_bytes, kImportDiskHeadroom);
    auto const free = free_space ? free_space(folder) : std::nullopt;
    if (free && *free < needed)
        return core::fail(CoreError::unsupported(
            fmt::format("models.import.problem.disk: {} MB free, {} MB needed", *free >> 20, needed >> 20)));
    return std::pair{std::move(inspection), std::move(id)};
}

} // namespace

core::OrderedJson import_progress_json(ImportProgress const& progress) {
    core::OrderedJson json;
    json["copied_bytes"] = progress.copied_bytes;
    json["total_bytes"] = progress.total_bytes;
    return json;
}

Result<InstalledModel> import_gguf_file(fs::path const& folder, fs::path const& path,
                                        ArchitectureCheck const& architecture_check, std::atomic<bool> const& cancel,
                                        ImportProgressReporter const& progress, FreeSpaceQuery const& free_space) {
    auto [inspection, id] = TRY(check_source(folder, path, architecture_check, free_space));
    auto target = TRY(model_file_path(folder, id));
    TempCopy temp(importing_name(target.native()));
    auto source = core::open_fd(path, O_RDONLY);
    if (!source)
        return core::fail(CoreError::io(fmt::format("cannot open {}: {}", path.string(), source.error().text)));
    ::posix_fadvise(source->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    TRY_VOID(temp.create());
    auto digest = TRY(copy_and_digest(path, source->get(), temp, inspection.file_size_bytes, cancel, progress));
    TRY_VOID(place_model(temp, target, descriptor_from_inspection(inspection, id), digest));
    core::log_info(kStoreLog, "GGUF model imported", {{"model", id}});
    return read_installed_model(folder, id);
}

ImportProgressThrottle::ImportProgressThrottle(ImportProgressReporter emit, Clock clock)
    : m_emit(std::move(emit))
    , m_clock(std::move(clock))
    , m_last_emitted(m_clock() - std::chrono::seconds(1)) {}

void ImportProgressThrottle::operator()(ImportProgress const& progress) {
    auto const now = m_clock();
    if (progress.copied_bytes != progress.total_bytes && now - m_last_emitted < kImportProgressInterval)
        return;
    m_last_emitted = now;
    if (m_emit)
        m_emit(progress);
}

Result<InstalledModel> import_gguf_model(DownloadRegistry& registry, fs::path const& folder, std::string_view path,
                                         ArchitectureCheck const& architecture_check,
                                         ImportProgressReporter const& emit, FreeSpaceQuery const& free_space) {
    if (core::trim_white_space(path).empty())
        return core::fail(CoreError::invalid_input("the path must not be empty"));
    auto flag = TRY(registry.insert(kImportRegistryKey));
    if (!flag)
        return core::fail(CoreError::invalid_input("a model is already being added"));
    struct Deregister {
        DownloadRegistry& registry;
        ~Deregister() { registry.remove(kImportRegistryKey); }
    } deregister{registry};
    ImportProgressThrottle throttle(emit);
    return import_gguf_file(
        folder, fs::path(std::string(path)), architecture_check, **flag,
        [&](ImportProgress const& progress) { throttle(progress); }, free_space);
}

core::Status cancel_import(DownloadRegistry& registry) {
    return signal_cancel(registry, kImportRegistryKey);
}

std::size_t remove_abandoned_imports(fs::path const& folder) {
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    std::size_t removed = 0;
    for (; !error && entries != fs::directory_iterator(); entries.increment(error))
        if (entries->path().filename().native().ends_with(kImportingSuffix) && remove_if_unlocked(entries->path()))
            ++removed;
    return removed;
}

} // namespace quelvarn::models
