/*
 * Tests the backend record files that tie each spawned inference server to the process that
 * started it, and the cleanup of servers left by earlier sessions. A record holds a pid, a start
 * time, an executable and an optional port. Each owning process keeps one JSON file named
 * "<pid>-<start time>.json" in a remembered backends folder. register_backend and
 * update_backend_records rewrite that file, and stop_stale_backends scans the folder for files
 * whose owner is gone. The remembered folder is global, so every test that sets it clears it again
 * before ending.
 */
#include <llama/ownership.h>

#include <csignal>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <core/log.h>
#include <platform/process_facts.h>
#include <platform/subprocess.h>
#include <test_support/temp_dir.h>

#include "test_programs.h"

namespace quelvarn::llama {
namespace {

using namespace std::chrono_literals;
using quelvarn::test::read_text_file;
using quelvarn::test::TempDir;
using quelvarn::test::write_text_file;
using Records = std::vector<BackendRecord>;

TEST(BackendRecords, WrittenInThePrettyFormWithoutFinalLineFeed) {
    // The second record shows that a missing port is written as an explicit null rather than being
    // left out.
    EXPECT_EQ(backend_records_text({{12, 34, "/opt/llama-server", 8080}, {5, 6, "/x", std::nullopt}}),
              "[\n"
              "  {\n"
              "    \"pid\": 12,\n"
              "    \"start_time\": 34,\n"
              "    \"exe\": \"/opt/llama-server\",\n"
              "    \"port\": 8080\n"
              "  },\n"
              "  {\n"
              "    \"pid\": 5,\n"
              "    \"start_time\": 6,\n"
              "    \"exe\": \"/x\",\n"
              "    \"port\": null\n"
              "  }\n"
              "]");
}

TEST(BackendRecords, ReadingIsAllOrNothing) {
    struct Case {
        std::string_view text;
        Records want;
    };
    // The first three cases accept any key order, ignore unknown keys and read an absent or null
    // port as none. Each later case has exactly one bad element: a record missing keys, a repeated
    // key, a negative pid, a pid of 4294967296 (2^32, one past the 32-bit range), a port above
    // 65535, an object instead of an array, or trailing text. Each of those must yield an empty
    // list, never the records that did parse.
    Case const cases[] = {
        {R"([{"pid":1,"start_time":2,"exe":"/a","port":3}])", {{1, 2, "/a", 3}}},
        {R"([{"exe":"/a","start_time":2,"pid":1,"extra":true}])", {{1, 2, "/a", std::nullopt}}},
        {R"([{"pid":1,"start_time":2,"exe":"/a","port":null}])", {{1, 2, "/a", std::nullopt}}},
        {"[]", {}},
        {R"([{"pid":1,"start_time":2,"exe":"/a"},{"pid":1,"start_time":2}])", {}},
        {R"([{"pid":1,"pid":1,"start_time":2,"exe":"/a"}])", {}},
        {R"([{"pid":-1,"start_time":2,"exe":"/a"}])", {}},
        {R"([{"pid":4294967296,"start_time":2,"exe":"/a"}])", {}},
        {R"([{"pid":1,"start_time":2,"exe":"/a","port":70000}])", {}},
        {R"({"pid":1,"start_time":2,"exe":"/a"})", {}},
        {"[] trailing", {}},
    };
    TempDir dir;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        write_text_file(dir / "r.json", c.text);
        EXPECT_EQ(read_backend_records(dir / "r.json"), c.want);
    }
    // A missing file reads as no records, the same as an empty array.
    EXPECT_EQ(read_backend_records(dir / "missing.json"), Records{});
}

class RecordsTest : public ::testing::Test {
protected:
    TempDir m_dir;
    // Points the global records path into this test's folder. TearDown clears it again so that
    // later tests start with nothing remembered.
    void SetUp() override { remember_backend_paths(m_dir / "backends", std::nullopt); }
    void TearDown() override { remember_backend_paths(std::nullopt, std::nullopt); }
};

TEST_F(RecordsTest, RegisterAndUpdateRewriteThisProcessFile) {
    auto path = backend_records_path();
    ASSERT_TRUE(path);
    auto self = platform::process_identity(static_cast<std::uint64_t>(::getpid()));
    // The file name ties the records to this process through its pid and start time, so a later
    // session can tell that the owner is gone even if its pid has been reused.
    EXPECT_EQ(*path, m_dir / "backends" / fmt::format("{}-{}.json", ::getpid(), self->start_time));

    register_backend(100, 1, "/bin/a", 1000);
    register_backend(200, 2, "/bin/b", 2000);
    register_backend(100, 3, "/bin/a", 1001); // the same pid again replaces its record
    // The replaced record for pid 100 now comes after pid 200's, so a replacement removes the old
    // entry and appends the new one.
    EXPECT_EQ(read_backend_records(*path), (Records{{200, 2, "/bin/b", 2000}, {100, 3, "/bin/a", 1001}}));
    // The rewrite must not leave its .tmp sibling behind in the folder.
    EXPECT_FALSE(std::filesystem::exists(m_dir / "backends" / path->filename().replace_extension("tmp")));

    update_backend_records(200);
    EXPECT_EQ(read_backend_records(*path), (Records{{100, 3, "/bin/a", 1001}}));
    update_backend_records(100);
    // Once the last record is removed the file itself is deleted, not left as an empty array.
    EXPECT_FALSE(std::filesystem::exists(*path));
    update_backend_records(100); // nothing left: stays absent
    EXPECT_FALSE(std::filesystem::exists(*path));
}

TEST(BackendRecordsPath, NoneWithoutARememberedFolder) {
    remember_backend_paths(std::nullopt, std::nullopt);
    EXPECT_FALSE(backend_records_path());
    register_backend(1, 2, "/x", 3); // silently nothing
}

// A child that stays alive long enough to be recorded and then checked for whether it was killed.
platform::Subprocess start_sleeper() {
    auto child = platform::Subprocess::spawn(
        {"/bin/sleep", {"30"}, {}, platform::ChildStream::Null, platform::ChildStream::Null});
    EXPECT_TRUE(child.has_value());
    return std::move(*child);
}

// Each of the four sleepers stands for one case. recorded is listed under a gone owner with a
// matching identity, so it must be killed. reused_pid carries a start time that does not match its
// process. other_program names another executable. ours is listed under this live process.
TEST(StopStaleBackends, KillsOnlyTheServersOfGoneOwnersWhoseIdentityMatches) {
    TempDir data;
    auto folder = data / "backends";
    std::filesystem::create_directories(folder);
    auto recorded = start_sleeper();
    auto reused_pid = start_sleeper();
    auto other_program = start_sleeper();
    auto ours = start_sleeper();
    auto start_of = [](platform::Subprocess const& child) {
        return platform::process_identity(child.pid())->start_time;
    };
    auto pid_of = [](platform::Subprocess const& child) { return static_cast<std::uint32_t>(child.pid()); };

    // Pid 1 exists but with another start time, so the owner "1-1" is gone.
    ASSERT_TRUE(is_ok(write_backend_records(folder / "1-1.json",
                                            {{pid_of(recorded), start_of(recorded), "/usr/bin/../bin/sleep", 1},
                                             {pid_of(reused_pid), start_of(reused_pid) + 1000, "/bin/sleep", 2},
                                             {pid_of(other_program), start_of(other_program), "/usr/bin/true", 3}})));
    auto self = static_cast<std::uint64_t>(::getpid());
    auto own_name = fmt::format("{}-{}.json", self, platform::process_identity(self)->start_time);
    ASSERT_TRUE(is_ok(write_backend_records(folder / own_name, {{pid_of(ours), start_of(ours), "/bin/sleep", 4}})));
    // None of these has the exact "<decimal pid>-<decimal start>.json" form within range, so the
    // scan must skip them and leave them in place.
    auto const untouched = {"12-abc.json", "1-1.txt", "1-1.tmp", "x.json", "+-+.json", "4294967296-1.json"};
    for (auto name : untouched)
        write_text_file(folder / name, "[]");

    core::LogCapture capture;
    stop_stale_backends(data.path());
    // stop_stale_backends leaves the records path remembered under the data folder, as the next
    // test checks, so it is cleared here.
    remember_backend_paths(std::nullopt, std::nullopt);

    // try_wait gives an optional exit status; it holds a value only once the killed child has
    // exited, which can lag behind the kill.
    EXPECT_TRUE(
        test::eventually([&] { return recorded.try_wait().value_or(std::nullopt).has_value(); }, test::kPatience));
    EXPECT_TRUE(platform::process_alive(pid_of(reused_pid)));
    EXPECT_TRUE(platform::process_alive(pid_of(other_program)));
    EXPECT_TRUE(platform::process_alive(pid_of(ours)));
    EXPECT_FALSE(std::filesystem::exists(folder / "1-1.json"));
    EXPECT_TRUE(std::filesystem::exists(folder / own_name));
    for (auto name : untouched)
        EXPECT_TRUE(std::filesystem::exists(folder / name)) << name;
    auto summary = capture.find("stopped inference backends left by an earlier session");
    ASSERT_TRUE(summary);
    // The summary names only the pid that was actually stopped, as a list.
    EXPECT_EQ(*summary->field("stopped"), fmt::format("[{}]", pid_of(recorded)));
    EXPECT_EQ(*capture.find("stopped a backend left running by an earlier session")->field("pid"),
              std::to_string(pid_of(recorded)));
}

// Even with no folder to scan, the call remembers the records path under the given data folder and
// logs nothing.
TEST(StopStaleBackends, MissingFolderIsNothingToDo) {
    TempDir data;
    core::LogCapture capture;
    stop_stale_backends(data / "nowhere");
    EXPECT_EQ(backend_records_path()->parent_path(), data / "nowhere" / "backends");
    remember_backend_paths(std::nullopt, std::nullopt);
    EXPECT_TRUE(capture.records().empty());
}

} // namespace
} // namespace quelvarn::llama
