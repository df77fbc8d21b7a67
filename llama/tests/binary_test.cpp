/*
 * Tests how a llama-server executable is identified and found. parse_backend_version turns printed
 * version text into a label, check_backend_version runs a program and returns that label with its
 * path or a worded error, and locate_llama_server_for tries the QUELVARN_LLAMA_SERVER override and
 * then fixed places around the app executable. The answers of the scripted test program are
 * steered through QUELVARN_FAKE_LLAMA_SCRIPT, which every test sets or clears with ScopedEnv so a
 * value left in the environment cannot change its outcome. Installation builds a temporary tree
 * shaped like an install, so the search can be seen failing and then succeeding.
 */
#include <llama/binary.h>

#include <gtest/gtest.h>

#include <core/log.h>
#include <test_support/temp_dir.h>

#include "test_programs.h"

namespace quelvarn::llama {
namespace {

using quelvarn::test::ScopedEnv;
using quelvarn::test::TempDir;
using quelvarn::test::write_text_file;

TEST(ParseBackendVersion, Table) {
    struct Case {
        std::string_view printed;
        std::optional<std::string> want;
    };
    // Expected labels: a bare number after "version:" is kept ("6110" gives "llama.cpp 6110"),
    // "build N" becomes "bN", a nonzero build inside the parentheses beats the dotted version, and
    // build 0 or 00 falls back to the dotted version. Surrounding spaces and earlier lines are
    // tolerated, and a non-numeric word after "build" is kept as the word. Text with no "version:"
    // line, or whose first such line is empty, gives no label.
    Case const cases[] = {
        {"version: 6110 (1a2b3c4d)\nbuilt with cc", "llama.cpp 6110"},
        {"version: build 6110 (1a2b3c4d)", "llama.cpp b6110"},
        {"version: 0.9.0-dev (build 1, commit eaced9a)", "llama.cpp b1"},
        // A release built from its version tag: the build number is unknown, so the version names it.
        {"version: 0.9.0 (build 0, commit eaced9a)", "llama.cpp 0.9.0"},
        {"version: 0.9.0 (build 00, commit eaced9a)", "llama.cpp 0.9.0"},
        {"  version:   7 \n", "llama.cpp 7"},
        {"load_backend: loaded CPU\nversion: 42 (x)", "llama.cpp 42"},
        {"version: build x7 more", "llama.cpp build"},
        {"version:\nversion: 6110", std::nullopt}, // the first "version:" line decides
        {"build: 6110 (1a2b3c4d)", std::nullopt},
        {"", std::nullopt},
    };
    for (auto const& c : cases) {
        // Tags any failure with the printed text, so a broken row can be found.
        SCOPED_TRACE(c.printed);
        EXPECT_EQ(parse_backend_version(c.printed), c.want);
    }
}

TEST(CheckBackendVersion, ReadsTheVersionOrNamesTheFailure) {
    // With the script cleared, the program prints its default version text, which must read as
    // "llama.cpp 6110".
    ScopedEnv no_script("QUELVARN_FAKE_LLAMA_SCRIPT", nullptr);
    auto ready = check_backend_version(test::fake_server());
    ASSERT_TRUE(is_ok(ready));
    EXPECT_EQ(ready->version, "llama.cpp 6110");
    EXPECT_EQ(ready->path, test::fake_server());

    {
        // A nonzero exit from the version run is a Runtime error whose text names the path and the
        // exit status.
        ScopedEnv script("QUELVARN_FAKE_LLAMA_SCRIPT", R"({"version_exit": 3})");
        auto failed = check_backend_version(test::fake_server());
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind, core::ErrorKind::Runtime);
        EXPECT_TRUE(failed.error().text.starts_with(test::fake_server().string() +
                                                    " failed its version check (exit status 3). Check bundled"))
            << failed.error().text;
    }
    {
        // The run succeeds, but its first "version:" line is empty, so this is reported as
        // unsupported, not as a runtime failure.
        ScopedEnv script("QUELVARN_FAKE_LLAMA_SCRIPT", R"({"version_text": "hello\nversion:\n"})");
        auto failed = check_backend_version(test::fake_server());
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), core::CoreError::unsupported(test::fake_server().string() +
                                                               " did not report a recognisable version"));
    }
    TempDir dir;
    // Nothing exists at this path in the fresh directory, so the program cannot start and the
    // error is of kind Io, carrying the operating system's message.
    auto missing = check_backend_version(dir / "llama-server");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, core::ErrorKind::Io);
    EXPECT_TRUE(missing.error().text.starts_with("cannot start " + (dir / "llama-server").string() +
                                                 ": No such file or directory (os error 2). The executable"));
}

// An installation laid out like the build tree: <root>/bin/app and <root>/lib/Quelvarn/llama.cpp/llama-server.
struct Installation {
    // Declared before the two paths, because members are initialised in declaration order and both
    // paths are built from dir.
    TempDir dir;
    std::filesystem::path executable = dir / "bin" / "quelvarn-desktop";
    std::filesystem::path installed = dir / "lib" / "Quelvarn" / "llama.cpp" / "llama-server";

    Installation() {
        // Only the directories are made; nothing sits at installed until install() is called.
        std::filesystem::create_directories(installed.parent_path());
        std::filesystem::create_directories(executable.parent_path());
    }
    // copy_file with default options fails when the target already exists, so a second install
    // needs the copy removed first, as the override test does.
    void install() { std::filesystem::copy_file(test::fake_server(), installed); }
};

TEST(LocateLlamaServer, FindsTheInstalledCopyAndListsThePlacesTried) {
    // With the override unset, only the fixed places are searched.
    ScopedEnv unset("QUELVARN_LLAMA_SERVER", nullptr);
    Installation installation;
    auto none = locate_llama_server_for(installation.executable);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, core::ErrorKind::NotFound);
    auto bin = installation.executable.parent_path().string();
    EXPECT_TRUE(none.error().text.starts_with("no llama-server found. Check the installed runtime files"));
    // The places are tried in this order; the last, lib/Quelvarn/llama.cpp beside bin, is where
    // Installation puts its copy.
    EXPECT_TRUE(none.error().text.ends_with("checksum. Looked in: " + bin + "/llama-server, " + bin +
                                            "/llama.cpp/llama-server, " + bin + "/../share/quelvarn/llama-server, " +
                                            bin + "/../share/quelvarn/llama.cpp/llama-server, " + bin +
                                            "/../lib/Quelvarn/llama.cpp/llama-server"))
        << none.error().text;

    installation.install();
    auto found = locate_llama_server_for(installation.executable);
    ASSERT_TRUE(is_ok(found));
    // The found path keeps the ".." spelling built from the executable's directory, so it is
    // compared in that form rather than normalised.
    EXPECT_EQ(found->path,
              installation.executable.parent_path() / ".." / "lib" / "Quelvarn" / "llama.cpp" / "llama-server");
    EXPECT_EQ(found->version, "llama.cpp 6110");
}

TEST(LocateLlamaServer, EnvironmentOverride) {
    Installation installation;
    installation.install();
    // Captures log records for the whole test, so each block can look for its own warning.
    core::LogCapture capture;
    {
        // A relative path is refused and the search goes on.
        ScopedEnv relative("QUELVARN_LLAMA_SERVER", "llama-server");
        auto found = locate_llama_server_for(installation.executable);
        ASSERT_TRUE(is_ok(found));
        auto warning = capture.find("ignoring QUELVARN_LLAMA_SERVER: a release build only accepts an absolute path");
        ASSERT_TRUE(warning);
        EXPECT_EQ(*warning->field("path"), "llama-server");
    }
    {
        // An empty value counts as not absolute: it is refused and heads the "Looked in" list with
        // an empty path, hence the two spaces after the colon.
        ScopedEnv relative("QUELVARN_LLAMA_SERVER", "");
        // Removed so the search has no copy to fall back on and must fail.
        std::filesystem::remove(installation.installed);
        auto none = locate_llama_server_for(installation.executable);
        ASSERT_FALSE(none);
        EXPECT_NE(none.error().text.find("Looked in:  (QUELVARN_LLAMA_SERVER, refused: not absolute), "),
                  std::string::npos)
            << none.error().text;
        // Put back so the remaining blocks have an installed copy again.
        installation.install();
    }
    {
        // An absolute path that is not an executable file is listed and passed over.
        ScopedEnv absent("QUELVARN_LLAMA_SERVER", "/nonexistent/llama-server");
        auto found = locate_llama_server_for(installation.executable);
        ASSERT_TRUE(is_ok(found));
    }
    {
        // An executable that fails its version check decides: the installed copy is not tried.
        ScopedEnv named("QUELVARN_LLAMA_SERVER", test::fake_server().c_str());
        ScopedEnv script("QUELVARN_FAKE_LLAMA_SCRIPT", R"({"version_exit": 1})");
        auto failed = locate_llama_server_for(installation.executable);
        ASSERT_FALSE(failed);
        EXPECT_NE(failed.error().text.find("failed its version check"), std::string::npos);
        EXPECT_TRUE(capture.contains("using a backend named by QUELVARN_LLAMA_SERVER"));
    }
}

} // namespace
} // namespace quelvarn::llama
