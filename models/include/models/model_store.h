#pragma once
// The models folder: one weights file per installed model, named from its id, with a JSON sidecar beside
// it. The operations keep no state besides the files and take no locks; any thread; they block on the
// file system.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <core/error.h>
#include <core/json.h>
#include <models/model_records.h>
#include <models/verification.h>

namespace quelvarn::models {

struct Sidecar {
    ModelDescriptor descriptor;
    std::uint64_t installed_at = 0;
    bool verified = false;
    std::optional<std::string> sha256; // the digest computed at the last check

    bool operator==(Sidecar const&) const = default;
};

// Pretty-printed, two spaces per level, no line break after the closing brace.
std::string sidecar_text(Sidecar const& sidecar);
// The model-record reading rules; only white space may follow the object.
[[nodiscard]] core::Result<Sidecar> sidecar_from_text(std::string_view text);

// "{stem}.gguf": every character of the id other than an ASCII letter, digit, "-", "." or "_" becomes "_".
std::string model_file_name(std::string_view id);
std::filesystem::path sidecar_path(std::filesystem::path const& weights); // {stem}.gguf.json
std::filesystem::path partial_path(std::filesystem::path const& weights); // {stem}.gguf.part
std::filesystem::path marker_path(std::filesystem::path const& partial);  // {stem}.gguf.part.meta
std::string importing_name(std::string_view weights_path);                // "{path}.importing"

// InvalidInput "invalid model id" unless the id has 1 to 200 bytes; PermissionDenied
// "model path escapes the models directory" if the file would not sit directly in `folder`.
[[nodiscard]] core::Result<std::filesystem::path> model_file_path(std::filesystem::path const& folder,
                                                                  std::string_view id);
bool is_model_installed(std::filesystem::path const& folder, std::string_view id);
// NotFound "model {id}" when no weights file is there.
[[nodiscard]] core::Result<InstalledModel> read_installed_model(std::filesystem::path const& folder,
                                                                std::string_view id);
// Whether a weights file of `size` bytes is not the one `descriptor` records: a size was recorded and
// this is another.
bool differs_from_record(ModelDescriptor const& descriptor, std::uint64_t size);
// The sidecar's record, or one derived from the catalogue or the file itself when the sidecar is missing
// or unreadable, marked damaged (and so not verified) when the file differs from it in size. Fails only
// when the weights file's metadata cannot be read.
[[nodiscard]] core::Result<InstalledModel> read_sidecar(std::filesystem::path const& weights);
// The SHA-256 the model's sidecar recorded at its installation or last check; none when there is no
// readable sidecar or it recorded none.
std::optional<std::string> recorded_sha256(std::filesystem::path const& weights);
// Every "*.gguf" entry, newest sidecar first; unreadable entries are skipped with a warning. A missing
// folder lists as empty.
[[nodiscard]] core::Result<std::vector<InstalledModel>> list_installed(std::filesystem::path const& folder);
// Removes the weights, then the sidecar if it is there; partial downloads stay.
[[nodiscard]] core::Status delete_model_files(std::filesystem::path const& folder, std::string_view id);
// Stamps the current time and records the outcome of the last check.
[[nodiscard]] core::Status write_sidecar(std::filesystem::path const& weights, ModelDescriptor const& descriptor,
                                         Verification const& outcome);
// Removes the sidecar, and the temporary file of its write, of a model whose weights file does not
// exist: what an install ended between writing the record and giving the file its name leaves. A
// sidecar beside its weights stays.
void remove_sidecar_without_model(std::filesystem::path const& weights);
// InvalidInput "{path} is too small to be a GGUF file" or "{path} is not a GGUF model file".
[[nodiscard]] core::Status check_gguf_magic(std::filesystem::path const& path);

// The damaged-model case: `error` marked as an installed model's file that can no longer load as it was
// installed, naming the model (the field model_id), so that the page knows which file to offer no more.
core::CoreError damaged_model(core::CoreError error, std::string_view model_id);
// A refusal of an installed model's file for its bytes (InvalidInput: too small, no GGUF signature, a header
// that does not read) is damage; any other failure (the file cannot be opened, a GGUF version or value type
// this program does not know) is not, and comes back as it is. A file outside the store is never damaged:
// its refusal stays InvalidInput.
core::CoreError installed_file_failure(core::CoreError error, std::string_view model_id);

// How the inference runtime reaches the models of one folder without knowing it. Any thread.
class ModelProvider {
public:
    explicit ModelProvider(std::filesystem::path folder)
        : m_folder(std::move(folder)) {}

    std::filesystem::path const& folder() const { return m_folder; }
    std::vector<ModelDescriptor> catalog() const;
    [[nodiscard]] core::Result<std::vector<InstalledModel>> installed_models() const;
    // The weights path of an installed model whose file starts with the GGUF signature; a file too small
    // for it, or without it, is the damaged-model case (installed_file_failure).
    [[nodiscard]] core::Result<std::string> model_path(std::string_view id) const;

private:
    std::filesystem::path m_folder;
};

} // namespace quelvarn::models
