/*
 * Holds the fixed catalog of downloadable speech models and the layout of their files in a speech
 * directory. The catalog is built once from the compile-time table. Each download address is
 * formed from the hub base, a pinned repository revision and the file name. Lookup, install checks
 * and deletion all go through the catalog by id. A model counts as installed only when <id>.bin
 * exists with exactly the catalog's download size; <id>.part names the unfinished file beside it.
 */
#include <voice/speech_models.h>

#include <fmt/format.h>

#include <core/error.h>
#include <core/text.h>
#include <models/hub.h>

namespace quelvarn::voice {

namespace {

// The published whisper.cpp models, pinned to one revision of their repository.
constexpr std::string_view kRepository = "ggerganov/whisper.cpp";
// A fixed revision keeps the bytes at each address unchanging, which the sizes and digests in
// kEntries depend on.
constexpr std::string_view kRevision = "5359861c739e955e79d9a303bcbc70fb988958b1";

// One catalog row: sizes in bytes, sha256 as hex text; runtime_bytes is carried into SpeechModel
// beside download_bytes.
struct Entry {
    std::string_view id;
    std::string_view name;
    std::string_view file;
    std::uint64_t download_bytes;
    std::uint64_t runtime_bytes;
    std::string_view sha256;
};

// This order is the order of speech_catalog and of installed_speech_models results.
constexpr Entry kEntries[] = {
    {"whisper-tiny-q5_1", "Whisper Tiny (quantised)", "ggml-tiny-q5_1.bin", 32152673, 262144000,
     "818710568da3ca15689e31a743197b520007872ff9576237bda97bd1b469c3d7"},
    {"whisper-base-q5_1", "Whisper Base (quantised)", "ggml-base-q5_1.bin", 59707625, 314572800,
     "422f1ae452ade6f30a004d7e5c6a43195e4433bc370bf23fac9cc591f01a8898"},
    {"whisper-small-q5_1", "Whisper Small (quantised)", "ggml-small-q5_1.bin", 190085487, 471859200,
     "ae85e4a935d7a567bd102fe55afc16bb595bdb618e11b2fc7591bc08120411bb"},
};

} // namespace

// Example: with base B, the first row gets B/<repository>/resolve/<revision>/ggml-tiny-q5_1.bin.
// The base is used as given, so a trailing slash on it would double the separator. Every entry
// gets the "MIT" text and a trailing true.
std::vector<SpeechModel> speech_catalog_for(std::string_view hub_base) {
    std::vector<SpeechModel> catalog;
    for (auto const& entry : kEntries)
        catalog.push_back({std::string(entry.id), std::string(entry.name), std::string(entry.sha256),
                           fmt::format("{}/{}/resolve/{}/{}", hub_base, kRepository, kRevision, entry.file), "MIT",
                           entry.download_bytes, entry.runtime_bytes, true});
    return catalog;
}

std::vector<SpeechModel> const& speech_catalog() {
    // Function-local static, built on the first call, so the hub base is read once and later
    // changes to it are not seen.
    static auto const catalog = speech_catalog_for(models::hub_base_url());
    return catalog;
}

// Exact, case-sensitive match on id; returns a copy of the catalog entry.
std::optional<SpeechModel> find_speech_model(std::string_view id) {
    for (auto const& model : speech_catalog())
        if (model.id == id)
            return model;
    return std::nullopt;
}

// The installed file is named after the catalog id, not the upstream file name, so two models
// never share a file.
std::filesystem::path speech_model_path(std::filesystem::path const& speech_dir, std::string_view id) {
    return speech_dir / fmt::format("{}.bin", id);
}

std::filesystem::path speech_part_path(std::filesystem::path const& speech_dir, std::string_view id) {
    return speech_dir / fmt::format("{}.part", id);
}

std::optional<InstalledSpeechModel> installed_speech_model(std::filesystem::path const& speech_dir,
                                                           std::string_view id) {
    auto model = find_speech_model(id);
    if (!model)
        return std::nullopt;
    auto path = speech_model_path(speech_dir, id);
    std::error_code error;
    // The error_code overload reports a missing file through error instead of throwing.
    auto const bytes = std::filesystem::file_size(path, error);
    // A partial or damaged file never counts; the digest was checked before the file got its name.
    if (error || bytes != model->download_bytes)
        return std::nullopt;
    // bytes equals download_bytes here.
    return InstalledSpeechModel{model->id, std::move(path), bytes};
}

// Results are in catalog order; models that are not installed are skipped.
std::vector<InstalledSpeechModel> installed_speech_models(std::filesystem::path const& speech_dir) {
    std::vector<InstalledSpeechModel> installed;
    for (auto const& model : speech_catalog())
        if (auto found = installed_speech_model(speech_dir, model.id))
            installed.push_back(std::move(*found));
    return installed;
}

// Unknown ids are refused before any path is built. std::filesystem::remove with an error_code
// only returns false for an absent file, so deleting a model that is not installed still succeeds.
core::Status delete_speech_model_file(std::filesystem::path const& speech_dir, std::string_view id) {
    if (!find_speech_model(id))
        return core::fail(core::CoreError::not_found(fmt::format("no such speech model: {}", core::excerpt(id))));
    auto const path = speech_model_path(speech_dir, id);
    std::error_code error;
    std::filesystem::remove(path, error);
    if (error)
        return core::fail(
            core::CoreError::io(fmt::format("cannot remove {}: {}", path.string(), core::os_error_text(error))));
    return {};
}

} // namespace quelvarn::voice
