/*
 * Tests how companion programs are located and reported. It covers an environment variable that
 * overrides the path, the install-relative paths searched beside the running executable, the check
 * that a path is an executable regular file, and the user-facing texts for start failures and for
 * ignored relative overrides.
 */
#include <core/companion.h>

#include <cerrno>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <test_support/temp_dir.h>

using namespace quelvarn::core;

TEST(Companion, EnvironmentOverride) {
    {
        // A set variable yields a value. Its relative flag is true for a bare name, and also for
        // an empty string.
        quelvarn::test::ScopedEnv env("QUELVARN_WHISPER_CLI", "whisper-cli");
        auto found = executable_from_env("QUELVARN_WHISPER_CLI");
        ASSERT_TRUE(found.has_value());
        EXPECT_TRUE(found->relative);
    }
    {
        quelvarn::test::ScopedEnv env("QUELVARN_WHISPER_CLI", "");
        auto found = executable_from_env("QUELVARN_WHISPER_CLI");
        ASSERT_TRUE(found.has_value());
        EXPECT_TRUE(found->relative);
    }
    {
        // An absolute path clears the relative flag.
        quelvarn::test::ScopedEnv env("QUELVARN_WHISPER_CLI", "/opt/w/whisper-cli");
        EXPECT_FALSE(executable_from_env("QUELVARN_WHISPER_CLI")->relative);
    }
    // Passing nullptr unsets the variable, and then no value is returned at all.
    quelvarn::test::ScopedEnv env("QUELVARN_WHISPER_CLI", nullptr);
    EXPECT_FALSE(executable_from_env("QUELVARN_WHISPER_CLI").has_value());
}

TEST(Companion, CandidatesInOrder) {
    // The candidates come from the executable's folder, in order: that folder, a subfolder named
    // by the second argument, share/quelvarn without and with that subfolder, and then
    // lib/Quelvarn with the subfolder. ".." is kept as written, not resolved. A bare executable
    // name with no folder gives no candidates.
    auto candidates = installed_program_candidates("/opt/quelvarn/bin/quelvarn-desktop", "llama.cpp", "llama-server");
    std::vector<std::filesystem::path> const expected = {
        "/opt/quelvarn/bin/llama-server",
        "/opt/quelvarn/bin/llama.cpp/llama-server",
        "/opt/quelvarn/bin/../share/quelvarn/llama-server",
        "/opt/quelvarn/bin/../share/quelvarn/llama.cpp/llama-server",
        "/opt/quelvarn/bin/../lib/Quelvarn/llama.cpp/llama-server",
    };
    EXPECT_EQ(candidates, expected);
    EXPECT_TRUE(installed_program_candidates("quelvarn-desktop", "llama.cpp", "llama-server").empty());
}

TEST(Companion, ExecutableFilesAreRegularFilesWithAnExecuteBit) {
    quelvarn::test::TempDir dir;
    quelvarn::test::write_text_file(dir / "file", "#!/bin/sh\n");
    struct Case {
        mode_t mode;
        bool executable;
    };
    // Any execute bit counts, whether owner (0700), group (0610) or other (0601). 0644 has none.
    Case const cases[] = {{0644, false}, {0700, true}, {0610, true}, {0601, true}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.mode);
        ::chmod((dir / "file").c_str(), c.mode);
        EXPECT_EQ(is_executable_file(dir / "file"), c.executable);
    }
    // A symlink to an executable file is followed and accepted. A folder or a missing path is not.
    std::filesystem::create_symlink(dir / "file", dir / "link");
    EXPECT_TRUE(is_executable_file(dir / "link"));
    EXPECT_FALSE(is_executable_file(dir.path()));
    EXPECT_FALSE(is_executable_file(dir / "missing"));
}

TEST(Companion, StartFailureMessages) {
    // The message joins the path, the errno text with "(os error N)", and advice chosen by errno.
    EXPECT_EQ(start_failure_message("/x/llama-server", ENOENT),
              "cannot start /x/llama-server: No such file or directory (os error 2). The executable or a required "
              "dependency is missing. Check installed files and security software quarantine/history; repair from a "
              "checksum-verified trusted installer, then restart Quelvarn.");
    EXPECT_NE(start_failure_message("/x", EACCES).find("The operating system denied access."), std::string::npos);
    EXPECT_NE(start_failure_message("/x", ENOEXEC).find("Keep the OS error for diagnostics."), std::string::npos);
    EXPECT_EQ(relative_override_warning("QUELVARN_LLAMA_SERVER"),
              "ignoring QUELVARN_LLAMA_SERVER: a release build only accepts an absolute path");
}
