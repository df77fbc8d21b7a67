// Several processes on one plugins folder, each starting as a command line does (the restore, then one
// change), and the restore beside a live change: every reported result holds afterwards. Also a lock
// file that cannot be opened.

#include <plugins/install.h>
#include <plugins/registry.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <core/log.h>
#include <platform/file_lock.h>
#include <test_support/forked_child.h>

#include "registry_fixture.h"

using namespace quelvarn;
using namespace quelvarn::plugins;
namespace fs = std::filesystem;

namespace {

// The count is used for the packages, the workers and the expected listing size alike.
constexpr int kProcesses = 12;

// The id is "p" plus a two-digit index, so 3 gives "p03" and 11 gives "p11". The padding makes
// byte order match index order, which lets the sorted listing be checked by index.
std::string plugin_id(int index) {
    return fmt::format("p{:02}", index);
}

// Success becomes "ok" and a failure becomes its display text. Workers' results then compare as
// strings, and a failure shows its message in the test output.
template <class T> std::string outcome(core::Result<T> const& result) {
    return result ? "ok" : result.error().display();
}

class RegistryProcesses : public RegistryFixture {
protected:
    // A process's start: the restore, then `change` on the registry it made.
    template <class Change> std::vector<std::string> in_processes(int count, Change change) {
        // Each worker starts as a command line does: it restores first, then makes its change. A
        // failed restore answers its own error text instead of the change's result.
        return test::run_together(count, [&](int index) {
            auto restored = restore_plugins_for_cli(plugins_dir());
            return restored ? change(*restored, index) : restored.error().display();
        });
    }
};

} // namespace

TEST_F(RegistryProcesses, TwelveInstallsThenTwelveEnablesAllHold) {
    std::vector<fs::path> packages;
    for (int index = 0; index < kProcesses; ++index) {
        packages.push_back(package_dir(plugin_id(index)));
        test::PluginPackageWriter::wasm_package(packages.back(), {.id = plugin_id(index)});
    }
    std::vector<std::string> const all_ok(kProcesses, "ok");
    // Twelve workers each install a different package at the same time, and all must report
    // success.
    EXPECT_EQ(
        in_processes(kProcesses, [&](PluginRegistry const& registry,
                                     int index) { return outcome(install_plugin_package(registry, packages[index])); }),
        all_ok);
    // Enabling in a second round means every worker must save the registry alongside the others.
    EXPECT_EQ(
        in_processes(kProcesses, [&](PluginRegistry const& registry,
                                     int index) { return outcome(registry.set_enabled(plugin_id(index), true)); }),
        all_ok);

    // After both rounds, a fresh listing must hold all twelve in id order, each enabled, so no
    // concurrent save lost another's change.
    auto listed = registry().scan_installed_plugins();
    ASSERT_TRUE(is_ok(listed));
    ASSERT_EQ(listed->size(), std::size_t{kProcesses});
    for (int index = 0; index < kProcesses; ++index) {
        SCOPED_TRACE(plugin_id(index));
        EXPECT_EQ((*listed)[index].manifest.id, plugin_id(index));
        EXPECT_TRUE((*listed)[index].enabled);
    }
    auto names = test::names_in(plugins_dir());
    // Dropping the plug-in folders (all named with "p") must leave only the registry and its
    // backup.
    std::erase_if(names, [](std::string const& name) { return name.starts_with('p'); });
    EXPECT_EQ(names, (std::vector<std::string>{"registry.json", "registry.json.bak"}));
}

// An update moves the installed folder aside for a moment; a listing in another process that read the
// folder's name before that skips it rather than failing.
TEST_F(RegistryProcesses, ListingsBesideUpdatesOfOnePlugInNeverFail) {
    auto package = package_dir("tool");
    test::PluginPackageWriter::wasm_package(package, {.id = "tool"});
    ASSERT_TRUE(is_ok(install_plugin_package(registry(), package)));
    // Even indexes reinstall the same package and odd ones list, three of each for 15 rounds. A
    // worker stops at its first result that is not "ok" and returns it.
    auto answers = in_processes(6, [&](PluginRegistry const& registry, int index) -> std::string {
        for (int round = 0; round < 15; ++round) {
            auto done = index % 2 == 0 ? outcome(install_plugin_package(registry, package))
                                       : outcome(registry.scan_installed_plugins());
            if (done != "ok")
                return done;
        }
        return "ok";
    });
    EXPECT_EQ(answers, std::vector<std::string>(6, "ok"));
    // After the updates, no staging or previous folder remains beside the registry files and
    // "tool".
    EXPECT_EQ(test::names_in(plugins_dir()), (std::vector<std::string>{"registry.json", "registry.json.bak", "tool"}));
}

TEST_F(RegistryProcesses, RestoreLeavesWhatALiveChangeOwnsAndTidiesOnceItEnds) {
    // These names look like the remains of an interrupted update and an interrupted save.
    fs::create_directories(plugins_dir() / ".staging-tool-7");
    test::PluginPackageWriter::wasm_package(plugins_dir() / ".previous-tool-7", {.id = "tool"});
    test::write_text_file(plugins_dir() / "registry.json.tmp", "{");
    {
        // Another open of the lock file excludes us as another process's would.
        auto other = platform::FileLock::acquire(plugins_dir() / kRegistryLockFileName);
        ASSERT_TRUE(is_ok(other));
        // While another holder has the lock, the restore still succeeds but must change nothing,
        // since those files may belong to its live change.
        auto const live = test::names_in(plugins_dir());
        ASSERT_TRUE(is_ok(restore_plugins_for_cli(plugins_dir())));
        EXPECT_EQ(test::names_in(plugins_dir()), live);
    }
    // Once the lock is released, the restore tidies up. The staging folder and the temporary
    // registry go, and the previous folder ends up as "tool", the only name left.
    auto restored = restore_plugins_for_cli(plugins_dir());
    ASSERT_TRUE(is_ok(restored));
    EXPECT_EQ(test::names_in(plugins_dir()), (std::vector<std::string>{"tool"}));
    EXPECT_EQ(restored->find_plugin("tool").value().manifest.id, "tool");
}

TEST_F(RegistryProcesses, ALockFileThatCannotBeOpenedLeavesTheFolderAndFailsChanges) {
    // A directory under the lock file's name, so the lock file cannot be opened as a file.
    fs::create_directories(plugins_dir() / kRegistryLockFileName);
    fs::create_directories(plugins_dir() / ".staging-tool-7");
    core::LogCapture capture;
    // The restore still succeeds but logs that it cannot tidy the folder and leaves the staging
    // folder alone.
    ASSERT_TRUE(is_ok(restore_plugins_for_cli(plugins_dir())));
    EXPECT_TRUE(capture.find("cannot tidy the plugins folder").has_value());
    EXPECT_TRUE(fs::exists(plugins_dir() / ".staging-tool-7"));
    // "tool" is not installed, yet the failure is about the lock, not NotFound, so the lock is
    // taken before the plug-in is looked up.
    auto refused = registry().set_enabled("tool", true);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, core::ErrorKind::Io);
    EXPECT_TRUE(refused.error().text.starts_with("cannot lock ")) << refused.error().text;
}
