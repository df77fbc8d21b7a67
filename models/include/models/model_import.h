#pragma once
// Adding a GGUF file of the user's own: the file is inspected, copied into the models folder under
// "{target}.importing" while its SHA-256 is computed in the same pass, synchronised, compared in size with
// the inspection, given its sidecar and renamed into place. Nothing half-written ever carries a model's
// name, and no model file carries it without its sidecar. The copy holds an exclusive flock on its
// temporary file, so the start-up clean-up of abandoned imports (remove_abandoned_imports) spares an
// import that another process is running.
//
// Blocking; run on the blocking pool (window) or the command line's thread. The cancel flag is the only
// state shared with another thread; progress is reported on the importing thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include <core/error.h>
#include <core/json.h>
#include <models/download_registry.h>
#include <models/gguf_inspection.h>
#include <models/model_records.h>

namespace quelvarn::models {

inline constexpr std::size_t kImportBufferBytes = 8'388'608; // one buffer per import
inline constexpr std::chrono::milliseconds kImportProgressInterval{200};

struct ImportProgress {
    std::uint64_t copied_bytes = 0;
    std::uint64_t total_bytes = 0;
    bool operator==(ImportProgress const&) const = default;
};

// {"copied_bytes": …, "total_bytes": …}, the payload of models://import.
core::OrderedJson import_progress_json(ImportProgress const& progress);

using ImportProgressReporter = std::function<void(ImportProgress const&)>;
// The free bytes of the volume holding a folder; empty when unknown.
using FreeSpaceQuery = std::function<std::optional<std::uint64_t>(std::filesystem::path const&)>;

// Imports `path` as "imported-{slug of its stem}". Failures, in the order they are tested: NotFound
// "{path} is not a file"; the magic and inspection failures; Unsupported with the first problem's message
// key; InvalidInput "the file has no usable name" or "a model named {id} is already imported"; Unsupported
// "models.import.problem.disk: {free} MB free, {needed} MB needed"; Io for the copy ("cannot open {path}:
// …", "cannot write into the models folder: …", "cannot read {path}: …", "cannot copy into the models
// folder: …", "cannot finish the copy: …", "the file changed while it was copied ({copied} of {size}
// bytes)"); Runtime "the import was cancelled" (the flag is tested before every read); InvalidInput "a model
// named {id} is already imported" again when another import finished it meanwhile; the sidecar's failure.
// Neither the temporary file nor the sidecar outlives a failure.
[[nodiscard]] core::Result<InstalledModel>
import_gguf_file(std::filesystem::path const& folder, std::filesystem::path const& path,
                 ArchitectureCheck const& architecture_check, std::atomic<bool> const& cancel,
                 ImportProgressReporter const& progress, FreeSpaceQuery const& free_space);

// Passes a report on at most every 200 ms; the first one and one whose copied equals its total always.
class ImportProgressThrottle {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit ImportProgressThrottle(ImportProgressReporter emit, Clock clock = std::chrono::steady_clock::now);
    void operator()(ImportProgress const& progress);

private:
    ImportProgressReporter m_emit;
    Clock m_clock;
    std::chrono::steady_clock::time_point m_last_emitted;
};

// The window's import: InvalidInput "the path must not be empty" for a blank path (used untrimmed
// otherwise); one at a time under "__import" (InvalidInput "a model is already being added", Runtime
// "download registry" for a broken lock); progress through ImportProgressThrottle; the entry removed
// whatever the outcome.
[[nodiscard]] core::Result<InstalledModel> import_gguf_model(DownloadRegistry& registry,
                                                             std::filesystem::path const& folder, std::string_view path,
                                                             ArchitectureCheck const& architecture_check,
                                                             ImportProgressReporter const& emit,
                                                             FreeSpaceQuery const& free_space);

// Raises the running window import's flag; NotFound "no download of __import" when none runs.
[[nodiscard]] core::Status cancel_import(DownloadRegistry& registry);

// Removes every "*.gguf.importing" in the folder that no running import holds locked, with the sidecar it
// wrote when its model file is not there; the number of imports removed. Never fails: a folder that
// cannot be listed removes nothing.
std::size_t remove_abandoned_imports(std::filesystem::path const& folder);

} // namespace quelvarn::models
