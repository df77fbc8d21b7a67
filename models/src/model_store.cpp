/*
 * Maps a model id to a weights file in a models folder and keeps a JSON sidecar beside each file
 * recording its descriptor, install time and checksum outcome. model_file_name turns an id into a
 * file name, model_file_path adds the folder check, and the read, delete and listing calls all
 * build paths through them. read_sidecar is where a weights file becomes an InstalledModel: it
 * stats the file, takes the sidecar if it parses, else derives a descriptor, and flags the model
 * damaged when a recorded size differs from the size on disk. ModelProvider binds these calls to
 * one folder and checks the GGUF magic before it hands out a path.
 */
#include <models/model_store.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <core/fd.h>
#include <core/ids.h>
#include <core/log.h>
#include <core/model_id.h>
#include <core/text.h>
#include <models/catalog.h>

#include "log_targets.h"

namespace quelvarn::models {

namespace fs = std::filesystem;
using core::CoreError;
using core::Result;

namespace {

// Added to the file size to estimate the memory need of a model with neither a sidecar nor a
// catalogue entry: a 4 GiB file gets a need of 4.5 GiB.
constexpr std::uint64_t kDerivedMemoryMargin = 512ull * 1024 * 1024;

// The bytes model_file_name keeps as they are; every other byte becomes '_'.
bool is_allowed(unsigned char byte) {
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
           byte == '-' || byte == '.' || byte == '_';
}

// Components that name something: "", "." and a trailing separator do not.
std::vector<std::string> named_components(fs::path const& path) {
    std::vector<std::string> components;
    for (auto const& component : path)
        if (!component.empty() && component != ".")
            components.push_back(component.string());
    return components;
}

bool same_folder(fs::path const& left, fs::path const& right) {
    // Compared as text first, then by named components, so "models", "models/" and "models/./"
    // count as one folder; nothing is resolved on disk, so symlinks are not followed.
    return left.native() == right.native() || named_components(left) == named_components(right);
}

// When the sidecar cannot serve: the catalogue's entry for the file's stem, else a description of the
// file alone.
ModelDescriptor derived_descriptor(fs::path const& weights, std::uint64_t file_size) {
    // A path ending in a separator has no file name and so gets the id "unknown", as does a stem
    // that is not valid UTF-8.
    auto stem = weights.filename().empty() ? std::string() : weights.stem().string();
    std::string id = stem.empty() || !core::is_valid_utf8(stem) ? std::string("unknown") : stem;
    // A catalogue entry wins over the file's own size, so a known model keeps its published size
    // and memory need, and read_sidecar then compares that published size with the file.
    if (auto entry = find_catalog_entry(id))
        return *entry;
    ModelDescriptor descriptor;
    descriptor.id = id;
    descriptor.name = id;
    descriptor.file_size_bytes = file_size;
    // Saturates rather than wrapping: a size within 512 MiB of UINT64_MAX gives UINT64_MAX.
    descriptor.min_memory_bytes =
        file_size > UINT64_MAX - kDerivedMemoryMargin ? UINT64_MAX : file_size + kDerivedMemoryMargin;
    descriptor.source = ModelSource::Imported;
    descriptor.quantization = Quantization::Other;
    return descriptor;
}

// A missing, unreadable or malformed sidecar all give nullopt, so callers cannot tell them apart
// and fall back to a derived descriptor.
std::optional<Sidecar> try_read_sidecar(fs::path const& weights) {
    auto text = core::read_file(sidecar_path(weights));
    if (!text)
        return std::nullopt;
    auto sidecar = sidecar_from_text(*text);
    if (!sidecar)
        return std::nullopt;
    return std::move(*sidecar);
}

bool regular_file_exists(fs::path const& path) {
    std::error_code ignored;
    // Follows symlinks, so a link to a regular file counts; an error while examining the path
    // counts as absent.
    return fs::is_regular_file(path, ignored);
}

// A folder (or a device, a socket…) that happens to be named *.gguf is not a model; a file that
// cannot be looked at is still listed, so its trouble is reported.
bool names_something_else(fs::path const& path) {
    std::error_code ignored;
    auto const kind = fs::status(path, ignored).type();
    return kind != fs::file_type::regular && kind != fs::file_type::not_found && kind != fs::file_type::none;
}

} // namespace

// Keeps each allowed byte and writes one '_' for each other byte or non-ASCII character, then
// appends ".gguf": "llama 3:8b" gives "llama_3_8b.gguf" and "café" gives "caf_.gguf". A '/' also
// becomes '_', so "../x" gives ".._x.gguf".
std::string model_file_name(std::string_view id) {
    std::string stem;
    for (std::size_t index = 0; index < id.size(); ++index) {
        auto byte = static_cast<unsigned char>(id[index]);
        if (is_allowed(byte)) {
            stem.push_back(static_cast<char>(byte));
            continue;
        }
        stem.push_back('_');
        // A character outside ASCII is one "_", whatever its length in bytes.
        if (byte >= 0xC0)
            while (index + 1 < id.size() && (static_cast<unsigned char>(id[index + 1]) & 0xC0) == 0x80)
                ++index;
    }
    return stem + ".gguf";
}

// "/m/x.gguf" gives "/m/x.gguf.json".
fs::path sidecar_path(fs::path const& weights) {
    return fs::path(weights).replace_extension(".gguf.json");
}
// "/m/x.gguf" gives "/m/x.gguf.part".
fs::path partial_path(fs::path const& weights) {
    return fs::path(weights).replace_extension(".gguf.part");
}
// Takes the partial path, not the weights path: "/m/x.gguf.part" has its ".part" replaced, giving
// "/m/x.gguf.part.meta".
fs::path marker_path(fs::path const& partial) {
    return fs::path(partial).replace_extension(".part.meta");
}
// Appends rather than replaces: "/m/x.gguf" gives "/m/x.gguf.importing".
std::string importing_name(std::string_view weights_path) {
    return std::string(weights_path) + ".importing";
}

// An empty id, or one longer than core::kMaxModelIdBytes, is rejected before any name is built.
// The folder check then refuses any result whose parent is not the given folder.
Result<fs::path> model_file_path(fs::path const& folder, std::string_view id) {
    if (id.empty() || id.size() > core::kMaxModelIdBytes)
        return core::fail(CoreError::invalid_input("invalid model id"));
    auto path = folder / model_file_name(id);
    if (!same_folder(path.parent_path(), folder))
        return core::fail(CoreError::permission_denied("model path escapes the models directory"));
    return path;
}

// An invalid id and an absent file both give false, and neither is reported as an error.
bool is_model_installed(fs::path const& folder, std::string_view id) {
    auto path = model_file_path(folder, id);
    return path && regular_file_exists(*path);
}

// The weights file is checked first, so a model with only a leftover sidecar is NotFound.
Result<InstalledModel> read_installed_model(fs::path const& folder, std::string_view id) {
    auto path = TRY(model_file_path(folder, id));
    if (!regular_file_exists(path))
        return core::fail(CoreError::not_found(fmt::format("model {}", id)));
    return read_sidecar(path);
}

// Only a recorded size can mark a file damaged; a descriptor without file_size_bytes never does.
bool differs_from_record(ModelDescriptor const& descriptor, std::uint64_t size) {
    return descriptor.file_size_bytes && *descriptor.file_size_bytes != size;
}

// A failed stat is the only error this returns, since any trouble with the sidecar falls back to a
// derived descriptor. stat follows symlinks.
Result<InstalledModel> read_sidecar(fs::path const& weights) {
    struct stat metadata {};
    if (::stat(weights.c_str(), &metadata) != 0)
        return core::fail(core::last_os_error());
    InstalledModel model;
    model.path = core::lossy_utf8(weights.native());
    if (auto sidecar = try_read_sidecar(weights)) {
        model.descriptor = std::move(sidecar->descriptor);
        model.installed_at = sidecar->installed_at;
        model.verified = sidecar->verified;
    } else {
        // Without a sidecar, installed_at and verified keep InstalledModel's default values.
        model.descriptor = derived_descriptor(weights, static_cast<std::uint64_t>(metadata.st_size));
    }
    // Judged from the metadata already read, so a listing costs one look at each file and no digest.
    model.damaged = differs_from_record(model.descriptor, static_cast<std::uint64_t>(metadata.st_size));
    // A size mismatch cancels a recorded verification.
    model.verified = model.verified && !model.damaged;
    return model;
}

std::optional<std::string> recorded_sha256(fs::path const& weights) {
    auto sidecar = try_read_sidecar(weights);
    return sidecar ? sidecar->sha256 : std::nullopt;
}

// Acts only when lstat fails with ENOENT. A path that exists, even as a dangling symlink, or a
// stat failure for any other reason leaves the sidecar alone. It also unlinks the sidecar path
// with ".tmp" appended, and both unlink results are ignored.
void remove_sidecar_without_model(fs::path const& weights) {
    struct stat metadata {};
    if (::lstat(weights.c_str(), &metadata) == 0 || errno != ENOENT)
        return;
    auto const sidecar = sidecar_path(weights);
    ::unlink(sidecar.c_str());
    ::unlink((sidecar.native() + ".tmp").c_str());
}

// A missing folder lists as empty. Other errors, whether on opening or while iterating, fail the
// whole listing, whereas a single model that cannot be read is only logged and skipped.
Result<std::vector<InstalledModel>> list_installed(fs::path const& folder) {
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error == std::errc::no_such_file_or_directory)
        return std::vector<InstalledModel>{};
    if (error)
        return core::fail(CoreError::io(fmt::format("cannot list models: {}", core::os_error_text(error))));
    std::vector<InstalledModel> models;
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error)
            return core::fail(core::core_error_from_io(error));
        auto const& path = entries->path();
        // The extension test is case-sensitive, so "x.GGUF" is not listed. Sidecars end in ".json"
        // and partial files in ".part", so neither is picked up.
        if (path.extension() != ".gguf" || names_something_else(path))
            continue;
        auto model = read_sidecar(path);
        if (!model) {
            core::log_warn(kStoreLog, "skipping unreadable model", {{"path", path}, {"error", model.error().text}});
            continue;
        }
        models.push_back(std::move(*model));
    }
    if (error)
        return core::fail(core::core_error_from_io(error));
    // Newest first. The sort is stable, so models with equal installed_at keep the directory's
    // order.
    std::stable_sort(models.begin(), models.end(),
                     [](auto const& left, auto const& right) { return left.installed_at > right.installed_at; });
    return models;
}

// A missing weights file is NotFound even if its sidecar remains. The sidecar is unlinked only
// after the weights are gone, so a failed delete leaves the model listed with its metadata.
core::Status delete_model_files(fs::path const& folder, std::string_view id) {
    auto path = TRY(model_file_path(folder, id));
    if (!regular_file_exists(path))
        return core::fail(CoreError::not_found(fmt::format("model {}", id)));
    if (::unlink(path.c_str()) != 0)
        return core::fail(
            CoreError::io(fmt::format("cannot delete {}: {}", path.string(), core::os_error_text(errno))));
    ::unlink(sidecar_path(path).c_str()); // may not exist; a leftover sidecar lists nothing
    core::log_info(kStoreLog, "model deleted", {{"model", std::string(id)}});
    return {};
}

core::Status write_sidecar(fs::path const& weights, ModelDescriptor const& descriptor, Verification const& outcome) {
    Sidecar sidecar;
    sidecar.descriptor = descriptor;
    // A clock before the epoch is clamped to 0 rather than converting to a huge unsigned time.
    sidecar.installed_at = static_cast<std::uint64_t>(std::max<std::int64_t>(core::unix_now(), 0));
    // Only DigestVerified sets verified. NoTrustedChecksum records the computed digest without
    // verifying it, and a DigestMismatch records no digest.
    if (auto const* verified = std::get_if<DigestVerified>(&outcome)) {
        sidecar.verified = true;
        sidecar.sha256 = verified->sha256;
    } else if (auto const* untrusted = std::get_if<NoTrustedChecksum>(&outcome)) {
        sidecar.sha256 = untrusted->actual;
    }
    // Through a temporary file, so a listing running meanwhile never reads half a sidecar.
    auto written = core::write_file_atomic(sidecar_path(weights), sidecar_text(sidecar));
    if (!written)
        return core::fail(CoreError::io(fmt::format("cannot write model metadata: {}", written.error().text)));
    return {};
}

// Reads exactly the first four bytes, looping over short reads and retrying on EINTR. A read error
// and end of file both end in the "too small" error.
core::Status check_gguf_magic(fs::path const& path) {
    auto fd = core::open_fd(path, O_RDONLY);
    if (!fd)
        return core::fail(CoreError::io(fmt::format("cannot open {}: {}", path.string(), fd.error().text)));
    char magic[4];
    std::size_t filled = 0;
    while (filled < sizeof magic) {
        auto got = ::read(fd->get(), magic + filled, sizeof magic - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled < sizeof magic)
        return core::fail(CoreError::invalid_input(fmt::format("{} is too small to be a GGUF file", path.string())));
    if (std::string_view(magic, sizeof magic) != "GGUF")
        return core::fail(CoreError::invalid_input(fmt::format("{} is not a GGUF model file", path.string())));
    return {};
}

// Keeps the error's kind and text but tags it DamagedModel and attaches the id.
CoreError damaged_model(CoreError error, std::string_view model_id) {
    error.error_case = core::ErrorCase::DamagedModel;
    return std::move(error).with("model_id", std::string(model_id));
}

CoreError installed_file_failure(CoreError error, std::string_view model_id) {
    // Only InvalidInput errors, such as a short file or a wrong magic from check_gguf_magic, mark
    // the model damaged; an open failure passes through unchanged.
    if (error.kind != core::ErrorKind::InvalidInput)
        return error;
    return damaged_model(std::move(error), model_id);
}

std::vector<ModelDescriptor> ModelProvider::catalog() const {
    return builtin_catalog();
}

Result<std::vector<InstalledModel>> ModelProvider::installed_models() const {
    return list_installed(m_folder);
}

// Reads the installed model first, so a missing file is NotFound, then checks the magic. The path
// returned is the one read_sidecar stored, not the one built here.
Result<std::string> ModelProvider::model_path(std::string_view id) const {
    auto model = TRY(read_installed_model(m_folder, id));
    auto path = TRY(model_file_path(m_folder, id));
    if (auto signed_file = check_gguf_magic(path); !signed_file)
        return core::fail(installed_file_failure(std::move(signed_file).error(), id));
    return model.path;
}

} // namespace quelvarn::models
