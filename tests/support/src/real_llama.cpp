/*
 * Lists llama vocabulary model files for tests that need real tokenizers. The candidate folders
 * come either from an environment variable or from src/models under each entry of the cache's
 * llama-server folder. The result is every ggml-vocab-*.gguf file in those folders, sorted by
 * path. Folders that are missing or unreadable contribute nothing rather than raising an error.
 */
#include <test_support/real_llama.h>

#include <algorithm>

namespace quelvarn::test {

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> vocabulary_folders() {
    // A set, non-empty variable replaces the cache search entirely; an empty value counts as
    // unset.
    if (char const* folder = std::getenv("QUELVARN_LLAMA_VOCAB_DIR"); folder && *folder)
        return {folder};
    auto const sources = quelvarn_cache() / "llama-server";
    std::vector<fs::path> folders;
    std::error_code error;
    // The error_code overloads end iteration quietly on failure, so a missing cache folder yields
    // an empty list.
    for (fs::directory_iterator entries(sources, error), end; !error && entries != end; entries.increment(error))
        if (fs::is_directory(entries->path() / "src" / "models"))
            folders.push_back(entries->path() / "src" / "models");
    return folders;
}

} // namespace

std::vector<fs::path> llama_vocabulary_files() {
    std::vector<fs::path> files;
    for (auto const& folder : vocabulary_folders()) {
        std::error_code error;
        for (fs::directory_iterator entries(folder, error), end; !error && entries != end; entries.increment(error)) {
            auto name = entries->path().filename().string();
            if (name.starts_with("ggml-vocab-") && entries->path().extension() == ".gguf")
                files.push_back(entries->path());
        }
    }
    // Sorting makes the order independent of directory iteration order.
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace quelvarn::test
