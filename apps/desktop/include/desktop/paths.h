#pragma once
// The data folder, its fixed children, and where model and speech files live.

#include <filesystem>
#include <optional>
#include <string_view>

#include <core/error.h>

namespace quelvarn::desktop {

struct AppPaths {
    std::filesystem::path data_dir;
    std::filesystem::path database_file;
    std::filesystem::path plugins;
    std::filesystem::path models;
    std::filesystem::path speech;
    std::filesystem::path voice;
};

inline constexpr std::string_view kDataFolderName = "com.quelvarn.desktop";

// $XDG_DATA_HOME/com.quelvarn.desktop when XDG_DATA_HOME is absolute, else
// $HOME/.local/share/com.quelvarn.desktop; fails when HOME is unset or empty.
core::Result<std::filesystem::path> default_data_dir();

AppPaths app_paths_for(std::filesystem::path const& data_dir);

// Creates the data folder (mode 0700) with any missing parents; an existing folder is fine.
core::Status create_data_dir(std::filesystem::path const& data_dir);

// Creates data_dir (mode 0700: it holds every chat), plugins, models, speech and voice.
core::Status create_app_dirs(AppPaths const& paths);

// Another data folder shares the default folder's models and speech files.
AppPaths share_default_model_dirs(AppPaths paths, std::filesystem::path const& default_dir);

// Moves model files from old to new when only old has some; returns the folder to use. Never fails.
std::filesystem::path move_model_files(std::filesystem::path const& old_dir, std::filesystem::path const& new_dir);

bool folder_has_entries(std::filesystem::path const& folder);

// The models folder chosen in the settings replaces the default when it is an absolute path.
AppPaths apply_chosen_models_dir(AppPaths paths, std::optional<std::string_view> chosen);

// The "logs" folder, and the other fixed names inside the data folder.
std::filesystem::path logs_dir(std::filesystem::path const& data_dir);
std::filesystem::path backends_dir(std::filesystem::path const& data_dir);
// Where the answers of a companion program ("llama-server", "whisper-cli") to its probes are kept:
// probes/{program}.json.
std::filesystem::path probe_cache_file(std::filesystem::path const& data_dir, std::string_view program);

} // namespace quelvarn::desktop
