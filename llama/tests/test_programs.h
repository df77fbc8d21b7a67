/*
 * Gives the llama tests the paths of the programs they start: a fake server and a test host fixed
 * at build time, and a real llama server found under the build root with its vocabulary. It also
 * brings the shared waiting helpers into the tests' namespace, and a macro skips a test when the
 * real server cannot be run.
 */
#pragma once
// Paths of the programs the llama tests start, and small waiting helpers.

#include <filesystem>

#include <core/companion.h>
#include <llama/binary.h>
#include <test_support/eventually.h>
#include <test_support/real_llama.h>

#include "test_paths.h"

namespace quelvarn::llama::test {

inline std::filesystem::path fake_server() {
    return QUELVARN_FAKE_LLAMA_SERVER;
}
inline std::filesystem::path test_host() {
    return QUELVARN_TEST_HOST;
}

inline std::filesystem::path real_server() {
    return quelvarn::test::real_llama_server(QUELVARN_BUILD_ROOT);
}
inline std::filesystem::path vocabulary() {
    return quelvarn::test::real_llama_vocabulary();
}

using quelvarn::test::eventually;
using quelvarn::test::kPatience;

} // namespace quelvarn::llama::test

// This expands to a bare if statement, so it must be used as a statement of its own; GTEST_SKIP
// returns from the test body, so nothing after it runs.
#define SKIP_WITHOUT_REAL_SERVER()                                                                                     \
    if (!::quelvarn::core::is_executable_file(::quelvarn::llama::test::real_server()))                                 \
    GTEST_SKIP() << "llama-server is not built (scripts/build-llama-server)"
