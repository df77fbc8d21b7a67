#pragma once
// The three speech models the application knows, what counts as installed (a file of exactly the
// published size in the speech folder), and removal. Any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <core/error.h>

namespace quelvarn::voice {

struct SpeechModel {
    std::string id;
    std::string name;
    std::string sha256; // 64 lower-case hexadecimal digits
    std::string download_url;
    std::string licence;
    std::uint64_t download_bytes = 0; // the exact file size
    std::uint64_t runtime_bytes = 0;  // memory needed while transcribing
    bool multilingual = false;
};

// The catalogue in its fixed order (tiny, base, small), its addresses on the hub of this process.
std::vector<SpeechModel> const& speech_catalog();
// The same catalogue with addresses on the given hub base (no trailing slash).
std::vector<SpeechModel> speech_catalog_for(std::string_view hub_base);

std::optional<SpeechModel> find_speech_model(std::string_view id);

struct InstalledSpeechModel {
    std::string id;
    std::filesystem::path path; // {id}.bin
    std::uint64_t bytes = 0;
    bool operator==(InstalledSpeechModel const&) const = default;
};

std::filesystem::path speech_model_path(std::filesystem::path const& speech_dir, std::string_view id);
std::filesystem::path speech_part_path(std::filesystem::path const& speech_dir, std::string_view id);

std::optional<InstalledSpeechModel> installed_speech_model(std::filesystem::path const& speech_dir,
                                                           std::string_view id);
std::vector<InstalledSpeechModel> installed_speech_models(std::filesystem::path const& speech_dir);

// NotFound "no such speech model: {}"; Io "cannot remove {}: {}". A model not installed is no failure.
[[nodiscard]] core::Status delete_speech_model_file(std::filesystem::path const& speech_dir, std::string_view id);

} // namespace quelvarn::voice
