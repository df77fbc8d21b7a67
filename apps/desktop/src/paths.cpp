/*
 * Works out where the app keeps its files and creates those folders. default_data_dir requires
 * HOME and uses an absolute XDG_DATA_HOME when one is set, otherwise ~/.local/share; app_paths_for
 * derives the database and content folders from that. create_app_dirs makes the data folder
 * owner-only and the content folders 0777 before the umask. For a data folder other than the
 * default one, share_default_model_dirs moves model and speech files into the default folder, and
 * apply_chosen_models_dir lets an absolute folder chosen in settings replace the models path.
 */
#include <desktop/paths.h>

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

#include <fmt/format.h>

#include <core/log.h>
#include <core/text.h>

#include "log_targets.h"

namespace quelvarn::desktop {

namespace {

// mkdir -p: missing parents get 0777 before the mask, the folder itself `mode`.
core::Status create_dir_all(std::filesystem::path const& dir, mode_t mode) {
    std::filesystem::path partial;
    auto const target = dir.lexically_normal();
    // Builds the path one component at a time: "/a/b/c" visits "/", "/a", "/a/b" and "/a/b/c"; the
    // root and the empty component left by a trailing slash are skipped.
    for (auto const& component : target) {
        partial /= component;
        if (partial == partial.root_path() || component.empty())
            continue;
        // Only the target gets `mode`; a folder that already exists keeps its own mode, because
        // mkdir does not change it.
        mode_t const folder_mode = partial == target ? mode : 0777;
        // EEXIST is accepted at every level, even for a non-folder; the stat below reports ENOTDIR
        // when the target itself is not a folder.
        if (::mkdir(partial.c_str(), folder_mode) != 0 && errno != EEXIST)
            return core::fail(core::last_os_error());
    }
    struct stat info {};
    if (::stat(dir.c_str(), &info) != 0)
        return core::fail(core::last_os_error());
    if (!S_ISDIR(info.st_mode))
        return core::fail(core::core_error_from_io(ENOTDIR));
    return {};
}

bool same_folder(std::filesystem::path const& a, std::filesystem::path const& b) {
    if (a.native() == b.native())
        return true;
    // The second form compares with a trailing slash added to both, so "/x/data" and "/x/data/"
    // count as the same folder.
    return a.lexically_normal() == b.lexically_normal() ||
           (a.lexically_normal() / "").lexically_normal() == (b.lexically_normal() / "").lexically_normal();
}

} // namespace

core::Result<std::filesystem::path> default_data_dir() {
    char const* home = std::getenv("HOME");
    // HOME is required even when XDG_DATA_HOME is set.
    if (!home || !*home)
        return core::fail(core::CoreError::io("cannot resolve the application data directory"));
    char const* xdg = std::getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored and the HOME-based folder is used.
    if (xdg && xdg[0] == '/')
        return std::filesystem::path(xdg) / kDataFolderName;
    return std::filesystem::path(home) / ".local" / "share" / kDataFolderName;
}

AppPaths app_paths_for(std::filesystem::path const& data_dir) {
    return {
        .data_dir = data_dir,
        .database_file = data_dir / "quelvarn.db",
        .plugins = data_dir / "plugins",
        .models = data_dir / "models",
        .speech = data_dir / "speech",
        .voice = data_dir / "voice",
    };
}

core::Status create_data_dir(std::filesystem::path const& data_dir) {
    return create_dir_all(data_dir, 0700);
}

core::Status create_app_dirs(AppPaths const& paths) {
    // The data folder comes first, so it is created owner-only before any content folder inside
    // it.
    std::pair<std::filesystem::path const*, mode_t> const folders[] = {
        {&paths.data_dir, 0700}, {&paths.plugins, 0777}, {&paths.models, 0777},
        {&paths.speech, 0777},   {&paths.voice, 0777},
    };
    for (auto const& [folder, mode] : folders) {
        auto created = create_dir_all(*folder, mode);
        if (!created)
            return core::fail(
                core::CoreError::io(fmt::format("cannot create {}: {}", folder->string(), created.error().text)));
    }
    return {};
}

bool folder_has_entries(std::filesystem::path const& folder) {
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    // A folder that cannot be read counts as having no entries.
    return !error && entries != std::filesystem::directory_iterator();
}

// Returns the folder the caller should use: new_dir after a move or when old_dir holds nothing,
// otherwise old_dir.
std::filesystem::path move_model_files(std::filesystem::path const& old_dir, std::filesystem::path const& new_dir) {
    if (!folder_has_entries(old_dir))
        return new_dir;
    // Files in both places are never merged; the old location stays in use.
    if (folder_has_entries(new_dir)) {
        core::log_warn(kPathsLog, "model files exist in both locations; keeping the existing one",
                       {{"old", old_dir}, {"new", new_dir}});
        return old_dir;
    }
    (void)create_dir_all(new_dir.parent_path(), 0777);
    std::error_code ignored;
    std::filesystem::remove(new_dir, ignored); // only succeeds when it is empty
    // rename cannot cross file systems; in that case it fails with EXDEV and the files stay where
    // they are.
    if (::rename(old_dir.c_str(), new_dir.c_str()) != 0) {
        auto error = core::last_os_error();
        core::log_warn(kPathsLog, "could not move model files; using them where they are",
                       {{"error", error.text}, {"from", old_dir}});
        return old_dir;
    }
    core::log_info(kPathsLog, "moved model files", {{"from", old_dir}, {"to", new_dir}});
    return new_dir;
}

AppPaths share_default_model_dirs(AppPaths paths, std::filesystem::path const& default_dir) {
    // When the data folder already is the default folder there is nothing to move.
    if (same_folder(paths.data_dir, default_dir))
        return paths;
    paths.models = move_model_files(paths.models, default_dir / "models");
    paths.speech = move_model_files(paths.speech, default_dir / "speech");
    return paths;
}

AppPaths apply_chosen_models_dir(AppPaths paths, std::optional<std::string_view> chosen) {
    if (!chosen)
        return paths;
    auto trimmed = core::trim_white_space(*chosen);
    // Blank or relative choices keep the current path; "  /mnt/models " becomes "/mnt/models".
    if (trimmed.empty() || trimmed.front() != '/')
        return paths;
    paths.models = std::filesystem::path(trimmed);
    return paths;
}

std::filesystem::path logs_dir(std::filesystem::path const& data_dir) {
    return data_dir / "logs";
}
std::filesystem::path backends_dir(std::filesystem::path const& data_dir) {
    return data_dir / "backends";
}
std::filesystem::path probe_cache_file(std::filesystem::path const& data_dir, std::string_view program) {
    // Example: program "llama-server" gives data_dir/probes/llama-server.json.
    return data_dir / "probes" / (std::string(program) + ".json");
}

} // namespace quelvarn::desktop
