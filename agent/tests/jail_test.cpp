/*
 * Exercises the path jail that resolves a tool's path inside a granted root and opens files
 * without leaving it. `resolve_in_grant` first rejects a path by its text alone, then walks it
 * component by component. The walk refuses links and special files and records the device and
 * inode identity of what it reached. A file also gets an open handle. `open_checked_file` later
 * reopens a resolved file and refuses it if that identity no longer matches. The locate helpers
 * run the same resolution across several grants. The last test races folder swaps against
 * resolution to show that no success ever yields a file outside the root.
 */
#include <agent/jail.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <core/log.h>
#include <test_support/eventually.h>

#include "granted_folder.h"

using namespace quelvarn;
using namespace quelvarn::agent;
namespace fs = std::filesystem;

namespace {

using Jail = agent_test::GrantedFolder;

// Uses lstat, so a link yields the link's own identity rather than its target's. These identities
// are compared with what the jail recorded.
FileIdentity identity_of_path(fs::path const& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return {status.st_dev, status.st_ino};
}

// Identity of what a descriptor actually refers to, used to prove which file was opened.
FileIdentity identity_of_fd(int fd) {
    struct stat status {};
    EXPECT_EQ(::fstat(fd, &status), 0);
    return {status.st_dev, status.st_ino};
}

} // namespace

// Rejected texts include ".." components, absolute paths, backslashes, colons, a trailing dot or
// space, and device names in any case or with any extension. Each gets Refusal::traversal before
// any lookup happens.
TEST_F(Jail, TextChecksRefuseBeforeTheFileSystemIsTouched) {
    // None of these exist: only the text decides.
    char const* const refused[] = {"a/../b", "../x",  "/etc/passwd", "a\\b",     "dir/CON", "dir/lpt9.log", "x:y",
                                   "name.",  "name ", "com1.tar.gz", "nul .txt", "AUX",     "..",           "a/./../b"};
    for (auto const* path : refused) {
        auto resolved = resolve_in_grant(root(), path);
        ASSERT_FALSE(resolved.has_value()) << path;
        EXPECT_EQ(resolved.error(), Refusal::traversal()) << path;
    }
    // Names that only look like device names pass the text checks (and are then simply missing).
    for (auto const* path : {"console", ".env", "a.b", " nul", "com10"}) {
        auto resolved = resolve_in_grant(root(), path);
        ASSERT_FALSE(resolved.has_value()) << path;
        EXPECT_EQ(resolved.error().kind, RefusalKind::Unreachable) << path;
    }
}

TEST_F(Jail, ResolvesFilesAndFolders) {
    auto file = write("a/b", "content");
    // A leading "./", a doubled slash and a trailing slash all lead to the same file. A file comes
    // back with an open handle whose content reads back.
    auto same = resolve_in_grant(root(), "./a//b/");
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(same->path, file);
    EXPECT_EQ(same->identity, identity_of_path(file));
    ASSERT_TRUE(same->handle);
    EXPECT_EQ(agent_test::read_all(same->handle->get()), "content");

    // An empty path and "." both name the root itself. Folders carry an identity but no handle.
    for (auto const* path : {"", "."}) {
        auto itself = resolve_in_grant(root(), path);
        ASSERT_TRUE(itself.has_value()) << path;
        EXPECT_EQ(itself->path, root());
        EXPECT_FALSE(itself->handle);
    }
    auto folder = resolve_in_grant(root(), "a");
    ASSERT_TRUE(folder.has_value());
    EXPECT_FALSE(folder->handle);
    EXPECT_EQ(folder->identity, identity_of_path(root() / "a"));
}

TEST_F(Jail, MissingPathsAreUnreachableWithTheSystemText) {
    auto missing = resolve_in_grant(root(), "nope/file.txt");
    ASSERT_FALSE(missing.has_value());
    // The detail names the first missing component ("nope"), not the full path, followed by the
    // system's error text.
    EXPECT_EQ(refusal_message(missing.error()), "that path could not be inspected: " + (root() / "nope").string() +
                                                    ": No such file or directory (os error 2)");
    write("plain", "x");
    auto below_file = resolve_in_grant(root(), "plain/x");
    ASSERT_FALSE(below_file.has_value());
    // A path below a plain file fails with ENOTDIR text naming the full path.
    EXPECT_EQ(below_file.error().detail, (root() / "plain/x").string() + ": Not a directory (os error 20)");
}

// Links are refused whether they point inside or outside the root, and whether they are the last
// component or a folder on the way.
TEST_F(Jail, LinksAreNeverFollowed) {
    write("inside/file.txt", "x");
    fs::create_symlink(root() / "inside/file.txt", root() / "to-file");
    fs::create_directory_symlink(root() / "inside", root() / "to-inside");
    fs::create_directory_symlink("/etc", root() / "to-etc");
    for (auto const* path : {"to-file", "to-inside", "to-inside/file.txt", "to-etc/hostname"}) {
        auto resolved = resolve_in_grant(root(), path);
        ASSERT_FALSE(resolved.has_value()) << path;
        EXPECT_EQ(resolved.error(), Refusal::link_on_path()) << path;
    }
}

// A root that is itself a link is treated as outside its own grant.
TEST_F(Jail, ARootThatBecameALinkIsOutsideTheGrant) {
    auto elsewhere = make_folder("elsewhere");
    quelvarn::test::write_text_file(elsewhere / "f", "x");
    auto link = m_temp.path() / "linked-root";
    fs::create_directory_symlink(elsewhere, link);
    for (auto const* path : {".", "f"}) {
        auto resolved = resolve_in_grant(link, path);
        ASSERT_FALSE(resolved.has_value());
        EXPECT_EQ(resolved.error(), Refusal::outside_grant());
    }
    // A root reached through a linked parent no longer carries its canonical name.
    auto parent_link = m_temp.path() / "parent-link";
    fs::create_directory_symlink(m_temp.path(), parent_link);
    auto through_parent = resolve_in_grant(parent_link / "proj", ".");
    ASSERT_FALSE(through_parent.has_value());
    EXPECT_EQ(through_parent.error(), Refusal::outside_grant());
}

// Opening a FIFO for reading would wait for a writer. The refusal, both through the jail and from
// `open_no_follow`, must come without that wait, or the test would hang.
TEST_F(Jail, SpecialFilesAreRefusedWithoutBlocking) {
    ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0600), 0);
    auto fifo = resolve_in_grant(root(), "pipe");
    ASSERT_FALSE(fifo.has_value());
    EXPECT_EQ(fifo.error(), Refusal::not_an_ordinary_file());
    auto direct = open_no_follow(root() / "pipe");
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(direct.error(), Refusal::not_an_ordinary_file());
}

TEST_F(Jail, OpenCheckedFileRefusesAReplacedFile) {
    auto file = write("notes.txt", "first");
    auto resolved = resolve_in_grant(root(), "notes.txt");
    ASSERT_TRUE(resolved.has_value());

    // The handle from this reopen is checked against the identity recorded at resolve time.
    auto opened = open_checked_file(*resolved);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(agent_test::read_all(opened->get()), "first");

    core::LogCapture capture;
    fs::remove(file);
    quelvarn::test::write_text_file(file, "second");
    // The file deleted and rewritten under the same name is refused. A warning is logged under the
    // jail's target with the file's path.
    auto replaced = open_checked_file(*resolved);
    ASSERT_FALSE(replaced.has_value());
    EXPECT_EQ(replaced.error(), Refusal::changed_underneath());
    auto warning = capture.find("the file changed between being checked and being opened; refusing to read it");
    ASSERT_TRUE(warning.has_value());
    EXPECT_EQ(warning->target, "quelvarn_agent::jail");
    ASSERT_NE(warning->field("path"), nullptr);
    EXPECT_EQ(*warning->field("path"), file.string());

    // A folder is no file to open.
    auto folder = resolve_in_grant(root(), ".");
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(open_checked_file(*folder).error(), Refusal::not_an_ordinary_file());
}

TEST_F(Jail, OpenCheckedFileDoesNotFollowAParentSwappedForALink) {
    write("sub/hostname", "inside");
    auto resolved = resolve_in_grant(root(), "sub/hostname");
    ASSERT_TRUE(resolved.has_value());
    // After the swap, "sub/hostname" would reach /etc/hostname if links were followed. Reopening
    // walks the path again and meets the link.
    fs::rename(root() / "sub", root() / "moved");
    fs::create_directory_symlink("/etc", root() / "sub");
    auto opened = open_checked_file(*resolved);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), Refusal::link_on_path());
}

TEST_F(Jail, LocatingPathsInGrants) {
    auto other = make_folder("other");
    quelvarn::test::write_text_file(other / "only-other.txt", "x");
    write("sub/a.txt", "a");
    m_registry->replace({{"g1", root()}, {"g2", other}});
    auto grants = grant_snapshot_with_ids(registry());

    // A relative path is tried against each grant, and the one holding the file wins, here "g2".
    // An absolute path is assigned to the grant that contains it.
    auto relative = locate_tool_path(grants, "only-other.txt");
    ASSERT_TRUE(relative.has_value());
    EXPECT_EQ(relative->grant.grant_id, "g2");
    auto absolute = locate_tool_path(grants, root() / "sub/a.txt");
    ASSERT_TRUE(absolute.has_value());
    EXPECT_EQ(absolute->grant.grant_id, "g1");
    EXPECT_EQ(absolute->resolved.path, root() / "sub/a.txt");
    EXPECT_EQ(locate_tool_path(grants, "/etc/hostname").error(), Refusal::outside_grant());
    // `locate_tool_path` answers "../x" with outside_grant, not traversal.
    EXPECT_EQ(locate_tool_path(grants, "../x").error(), Refusal::outside_grant());

    auto roots = grant_roots_snapshot(registry());
    auto typed = locate_in_grants(roots, "sub/a.txt");
    ASSERT_TRUE(typed.has_value());
    EXPECT_EQ(typed->root, root());
    EXPECT_EQ(locate_in_grants(roots, "/etc/hostname").error(), Refusal::outside_grant());
    // With no roots at all, every path is outside.
    EXPECT_EQ(locate_in_grants({}, "sub/a.txt").error(), Refusal::outside_grant());
    // The first refusal that says more than "outside" wins.
    EXPECT_EQ(locate_in_grants(roots, root() / "sub/../sub/a.txt").error(), Refusal::traversal());
    EXPECT_EQ(locate_in_grants(roots, "missing").error().kind, RefusalKind::Unreachable);

    std::vector<std::string> visited;
    fs::remove_all(other);
    // The callback runs only for roots that still resolve, so the removed "g2" is skipped.
    each_resolvable_root(grants,
                         [&](GrantRoot const& grant, ResolvedPath const&) { visited.push_back(grant.grant_id); });
    EXPECT_EQ(visited, std::vector<std::string>{"g1"});
}

// One thread keeps swapping a folder below the root with a link to /etc while another resolves and
// opens a path through it: no success may ever reach a file outside the root.
TEST_F(Jail, SwappingAFolderForALinkNeverLeaksAnOutsideFile) {
    auto inside = write("sub/hostname", "inside");
    auto inside_identity = identity_of_path(inside);
    fs::create_directory_symlink("/etc", root() / "swap");

    std::atomic<bool> done = false;
    std::atomic<int> swaps = 0;
    std::thread swapper([&] {
        while (!done.load()) {
            // RENAME_EXCHANGE swaps the two names in one step, so "sub" is at every moment either
            // the real folder or the link to /etc.
            if (::renameat2(AT_FDCWD, (root() / "sub").c_str(), AT_FDCWD, (root() / "swap").c_str(), RENAME_EXCHANGE) ==
                0)
                swaps.fetch_add(1);
        }
    });
    int successes = 0;
    // Until the swapper has had its turns and some opens got through (a busy machine may hold it back
    // for a while), or the patience runs out.
    auto const deadline = std::chrono::steady_clock::now() + test::kPatience;
    // Runs at least 5000 attempts and until more than 100 swaps and one success have happened,
    // whichever comes later, unless the patience deadline passes first.
    for (int attempt = 0;
         (attempt < 5000 || swaps.load() <= 100 || successes == 0) && std::chrono::steady_clock::now() < deadline;
         ++attempt) {
        auto resolved = resolve_in_grant(root(), "sub/hostname");
        // Refusals are expected while "sub" is the link. Only successes must be proven inside.
        if (!resolved)
            continue;
        if (resolved->handle) {
            // Even the handle from resolution must already be the inside file, before
            // `open_checked_file` checks it again.
            ASSERT_EQ(identity_of_fd(resolved->handle->get()), inside_identity);
        }
        auto opened = open_checked_file(*resolved);
        if (!opened)
            continue;
        ASSERT_EQ(identity_of_fd(opened->get()), inside_identity);
        ASSERT_EQ(agent_test::read_all(opened->get()), "inside");
        ++successes;
    }
    // The swapper is stopped before joining, or `join` would wait on an endless loop.
    done = true;
    swapper.join();
    EXPECT_GT(swaps.load(), 100);
    EXPECT_GT(successes, 0);
}
