/*
 * Checks how a llama-server program is reported through the compact JSON of backend_check_json.
 * One case covers each state of check_backend_program, and further tests cover how recheck_backend
 * and BackendSlots keep the first program found. QUELVARN_FAKE_LLAMA_SCRIPT steers the fake
 * server's answers and QUELVARN_LLAMA_SERVER names the program to find; each ScopedEnv holds its
 * setting only for its scope.
 */
#include <llama/backend_check.h>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <core/json.h>
#include <core/log.h>
#include <test_support/temp_dir.h>

#include "test_programs.h"

namespace quelvarn::llama {
namespace {

using quelvarn::test::ScopedEnv;
using quelvarn::test::TempDir;
using quelvarn::test::write_text_file;

std::string json_of(BackendCheck const& check) {
    return core::dump_compact(backend_check_json(check));
}

TEST(CheckBackendProgram, NamesEachOutcome) {
    TempDir dir;
    write_text_file(dir / "not-executable", "x");
    // The script kills its own shell with signal 9, which gives the signal case.
    write_text_file(dir / "crashes", "#!/bin/sh\nkill -9 $$\n");
    ::chmod((dir / "crashes").c_str(), 0755);
    auto fake = test::fake_server().string();
    struct Case {
        std::string name;
        std::filesystem::path program;
        char const* script;
        std::string want;
    };
    // The expected strings also fix the key order and the exact detail wording of each state.
    Case const cases[] = {
        {"ready", fake, nullptr, R"x({"state":"ready","path":")x" + fake + R"x(","version":"llama.cpp 6110"})x"},
        {"no version", fake, R"x({"version_text": "nothing"})x",
         R"x({"state":"ready","path":")x" + fake + R"x(","version":"unknown version"})x"},
        {"exit code", fake, R"x({"version_exit": 4})x",
         R"x({"state":"broken","path":")x" + fake + R"x(","detail":"exit status 4"})x"},
        {"signal", dir / "crashes", nullptr,
         R"x({"state":"broken","path":")x" + (dir / "crashes").string() +
             R"x(","detail":"killed by signal 9 (SIGKILL)"})x"},
        {"missing", dir / "gone", nullptr, R"x({"state":"missing","path":")x" + (dir / "gone").string() + R"x("})x"},
        {"blocked", dir / "not-executable", nullptr,
         R"x({"state":"blocked","path":")x" + (dir / "not-executable").string() +
             R"x(","detail":"Permission denied (os error 13)"})x"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case sets its own script, and nullptr for the default answers, only for its own
        // check.
        ScopedEnv script("QUELVARN_FAKE_LLAMA_SCRIPT", c.script);
        EXPECT_EQ(json_of(check_backend_program(c.program)), c.want);
    }
}

TEST(RecheckBackend, FillsEmptySlotsOnceAndKeepsThem) {
    ScopedEnv script("QUELVARN_FAKE_LLAMA_SCRIPT", nullptr);
    core::LogCapture capture;
    BackendSlots slots;
    {
        // The inner scope ends this override before the program is named below.
        ScopedEnv unset("QUELVARN_LLAMA_SERVER", "/nonexistent/llama-server");
        auto check = recheck_backend(slots);
        auto text = json_of(check);
        // Only the start is compared, since the detail text goes on past it.
        EXPECT_TRUE(text.starts_with(R"x({"state":"not_found","detail":"not found: no llama-server found.)x")) << text;
        EXPECT_FALSE(slots.program());
    }
    ScopedEnv named("QUELVARN_LLAMA_SERVER", test::fake_server().c_str());
    auto check = recheck_backend(slots);
    EXPECT_EQ(json_of(check),
              R"x({"state":"ready","path":")x" + test::fake_server().string() + R"x(","version":"llama.cpp 6110"})x");
    ASSERT_TRUE(slots.program());
    ASSERT_TRUE(slots.capabilities());
    // A successful recheck also probes the capabilities, here the flags from --help.
    EXPECT_TRUE(slots.capabilities()->flags.contains("--ctx-size"));
    EXPECT_TRUE(capture.contains("inference backend found on recheck"));
    EXPECT_TRUE(capture.contains("inference backend checked: ready"));

    // A later failure is reported but the slots keep the program.
    ScopedEnv broken("QUELVARN_FAKE_LLAMA_SCRIPT", R"x({"version_exit": 2})x");
    EXPECT_TRUE(std::holds_alternative<backend_check::Broken>(recheck_backend(slots)));
    // The failed recheck leaves the program filled earlier in place.
    EXPECT_EQ(slots.program()->path, test::fake_server());
    auto warning = capture.find("inference backend checked: not usable");
    ASSERT_TRUE(warning);
    EXPECT_EQ(*warning->field("other"),
              "Broken { path: \"" + test::fake_server().string() + "\", detail: \"exit status 2\" }");
}

TEST(BackendSlots, KeepTheFirstValue) {
    BackendSlots slots;
    // fill_program returns true only for the first value; a second fill is refused and changes
    // nothing.
    EXPECT_TRUE(slots.fill_program({"/a", "llama.cpp 1"}));
    EXPECT_FALSE(slots.fill_program({"/b", "llama.cpp 2"}));
    EXPECT_EQ(slots.program()->path, "/a");
}

} // namespace
} // namespace quelvarn::llama
