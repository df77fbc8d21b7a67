#pragma once
// Where tests and benchmarks find the real whisper-cli: scripts/build-whisper-cli installs it into
// <build>/apps/lib/Quelvarn/whisper.cpp; QUELVARN_TEST_WHISPER_CLI names another file.

#include <test_support/built_program.h>

namespace quelvarn::test {

inline std::filesystem::path real_whisper_cli(std::filesystem::path const& build_root) {
    return installed_in_build(build_root, "QUELVARN_TEST_WHISPER_CLI", "whisper.cpp", "whisper-cli");
}

} // namespace quelvarn::test
