#pragma once
// Where tests and benchmarks find the real llama-server and its vocabulary: scripts/build-llama-server
// installs the server into <build>/apps/lib/Quelvarn/llama.cpp and keeps the vocabulary in the cache.
// QUELVARN_TEST_LLAMA_SERVER and QUELVARN_TEST_LLAMA_VOCAB name other files.

#include <cstdlib>
#include <filesystem>
#include <vector>

#include <test_support/built_program.h>

namespace quelvarn::test {

inline std::filesystem::path real_llama_server(std::filesystem::path const& build_root) {
    return installed_in_build(build_root, "QUELVARN_TEST_LLAMA_SERVER", "llama.cpp", "llama-server");
}

// ${XDG_CACHE_HOME:-~/.cache}/quelvarn, where the build scripts keep what they fetch and build.
inline std::filesystem::path quelvarn_cache() {
    char const* cache = std::getenv("XDG_CACHE_HOME");
    char const* home = std::getenv("HOME");
    auto root = cache && *cache == '/' ? std::filesystem::path(cache)
                                       : std::filesystem::path(home ? home : "/nonexistent") / ".cache";
    return root / "quelvarn";
}

// A vocabulary file of the llama.cpp sources (such as "ggml-vocab-qwen2.gguf") as the cache keeps it.
inline std::filesystem::path cached_llama_vocabulary(char const* file) {
    return quelvarn_cache() / "llama.cpp" / file;
}

inline std::filesystem::path real_llama_vocabulary() {
    if (char const* named = std::getenv("QUELVARN_TEST_LLAMA_VOCAB"))
        return named;
    return cached_llama_vocabulary("ggml-vocab-llama-spm.gguf");
}

// Every vocabulary file (ggml-vocab-*.gguf) of the llama.cpp sources, sorted: in QUELVARN_LLAMA_VOCAB_DIR,
// else in the sources that scripts/build-llama-server unpacks into the cache. Empty when there are none.
std::vector<std::filesystem::path> llama_vocabulary_files();

} // namespace quelvarn::test
