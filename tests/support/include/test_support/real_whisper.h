#pragma once
// Where tests and benchmarks find the real whisper-cli: scripts/build-whisper-cli installs it into
// <build>/apps/lib/Quelvarn/whisper.cpp; QUELVARN_TEST_WHISPER_CLI names another file.

#include <cstdlib>
#include <filesystem>

namespace quelvarn::test {

inline std::filesystem::path real_whisper_cli(std::filesystem::path const& build_root) {
    if (char const* named = std::getenv("QUELVARN_TEST_WHISPER_CLI"))
        return named;
    return build_root / "apps" / "lib" / "Quelvarn" / "whisper.cpp" / "whisper-cli";
}

} // namespace quelvarn::test
