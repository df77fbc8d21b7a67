// Twelve `plugin install` of different packages started at once, then twelve `plugin enable`: every
// command's status and text must match the registry afterwards.

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <platform/subprocess.h>
#include <test_support/plugin_package.h>

#include "cli_run_fixture.h"

namespace quelvarn::desktop::cli {
namespace {

namespace fs = std::filesystem;
using cli_fixture::CliFixture;
using cli_fixture::CliRun;

constexpr int kProcesses = 12;

std::string plugin_id(int index) {
    return fmt::format("p{:02}", index);
}

// Starts every command before waiting for any; their results in order.
std::vector<CliRun> run_at_once(CliFixture const& cli, std::vector<std::vector<std::string>> const& commands) {
    std::vector<platform::Subprocess> children;
    for (auto const& words : commands) {
        std::vector<std::string> args{"--data-dir", cli.data().string()};
        args.insert(args.end(), words.begin(), words.end());
        auto child = platform::Subprocess::spawn(
            {QUELVARN_DESKTOP_BINARY, args, {}, platform::ChildStream::Pipe, platform::ChildStream::Pipe});
        EXPECT_TRUE(child.has_value());
        if (child)
            children.push_back(std::move(*child));
    }
    std::vector<CliRun> runs;
    for (auto& child : children) {
        auto out = child.take_output();
        auto err = child.take_error();
        CliRun run;
        run.out = core::read_at_most(out.get(), 1 << 20).value_or("");
        run.err = core::read_at_most(err.get(), 1 << 20).value_or("");
        run.status = child.wait().value_or(platform::ExitStatus{-1}).code_or_minus_one();
        runs.push_back(std::move(run));
    }
    return runs;
}

TEST(PluginCliProcesses, TwelveInstallsThenTwelveEnablesAtOnceAllHold) {
    CliFixture cli;
    std::vector<std::vector<std::string>> installs, enables;
    for (int index = 0; index < kProcesses; ++index) {
        auto package = cli.dir / "packages" / plugin_id(index);
        test::ManifestSpec spec;
        spec.id = plugin_id(index);
        test::PluginPackageWriter::wasm_package(package, spec);
        installs.push_back({"plugin", "install", package.string()});
        enables.push_back({"plugin", "enable", plugin_id(index)});
    }
    auto installed = run_at_once(cli, installs);
    auto enabled = run_at_once(cli, enables);
    ASSERT_EQ(installed.size(), std::size_t{kProcesses});
    ASSERT_EQ(enabled.size(), std::size_t{kProcesses});

    std::string want_list;
    for (int index = 0; index < kProcesses; ++index) {
        SCOPED_TRACE(plugin_id(index));
        EXPECT_EQ(installed[index].status, 0) << installed[index].err;
        EXPECT_EQ(enabled[index].status, 0) << enabled[index].err;
        EXPECT_EQ(enabled[index].out, plugin_id(index) + " is now enabled\n");
        want_list += fmt::format("{} 1.0.0 [enabled] host_api=^0.2 granted=[] capabilities=[run]\n", plugin_id(index));
    }
    EXPECT_EQ(cli.run({"plugin", "list"}).out, want_list);
}

} // namespace
} // namespace quelvarn::desktop::cli
