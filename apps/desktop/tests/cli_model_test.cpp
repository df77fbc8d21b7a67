// The `model` command family run as the built program: the catalogue, the installed list, downloads
// from the local HTTPS stand-in hub with their progress line and resume hint, import, verification,
// a cut-off file, the plan and assessment of an installed model, and deletion of a running one.

#include <desktop/cli/model_family.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <poll.h>
#include <regex>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <gtest/gtest.h>

#include <models/catalog.h>
#include <models/checksum.h>
#include <models/model_store.h>
#include <test_support/gguf_writer.h>
#include <test_support/installed_model.h>
#include <test_support/stand_in_hub.h>
#include <test_support/temp_dir.h>

#include "cli_run_fixture.h"

namespace quelvarn::desktop::cli {
namespace {

namespace fs = std::filesystem;
using cli_fixture::CliFixture;
using cli_fixture::lines_of;

TEST(ModelCommand, CatalogueListAndWrongUse) {
    CliFixture cli;
    auto const empty = cli.run({"model", "list"});
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.out, "no models installed\n");

    auto const catalog = cli.run({"model", "catalog"});
    ASSERT_EQ(catalog.status, 0) << catalog.err;
    auto lines = lines_of(catalog.out);
    ASSERT_EQ(lines.back(), "");
    lines.pop_back();
    ASSERT_EQ(lines.size(), 13u) << catalog.out;
    std::regex const line(
        R"(^\S+ +\d+ MB  needs +\d+ MB  (good|tight|toolarge|unknown) *( \[installed\])?( \[recommended\])?$)");
    for (auto const& text : lines)
        EXPECT_TRUE(std::regex_match(text, line)) << text;

    auto const outside = cli.run({"model", "download", "no-such"});
    EXPECT_EQ(outside.status, 1);
    EXPECT_EQ(outside.err, "error [not_found]: not found: model no-such is not in the catalog\n");
    auto const unknown = cli.run({"model", "fetch"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_TRUE(unknown.err.starts_with("error [invalid_input]: invalid input: unknown model command: fetch\n\n"))
        << unknown.err;
    auto const no_path = cli.run({"model", "inspect"});
    EXPECT_TRUE(no_path.err.starts_with("error [invalid_input]: invalid input: expected a path to a .gguf file\n\n"))
        << no_path.err;
}

TEST(ModelCommand, TheProgressLineChangesOnlyWithThePercentage) {
    auto const file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    DownloadProgressPrinter printer(file);
    using namespace models::download_state;
    constexpr std::uint64_t kMiB = 1 << 20;
    printer(Queued{});
    printer(Downloading{kMiB, std::nullopt, kMiB}); // no total: nothing
    printer(Downloading{kMiB, 100 * kMiB, 3 * kMiB});
    printer(Downloading{kMiB + 1, 100 * kMiB, 3 * kMiB}); // still 1 %
    printer(Downloading{100 * kMiB, 100 * kMiB, 12 * kMiB});
    printer(Verifying{});
    printer(Done{});
    std::rewind(file);
    std::string written(4096, '\0');
    written.resize(std::fread(written.data(), 1, written.size(), file));
    std::fclose(file);
    EXPECT_EQ(written, "\r    1%      1 /   100 MB     3 MB/s\r  100%    100 /   100 MB    12 MB/s\n"
                       "  verifying SHA-256...\n");
}

TEST(ModelCommand, EndingTheProgressLineWritesOneLineFeedOnlyWhenALineIsOpen) {
    using namespace models::download_state;
    constexpr std::uint64_t kMiB = 1 << 20;
    struct Case {
        std::vector<models::DownloadState> states;
        std::string_view want;
    };
    Case const cases[] = {
        {{}, ""},
        {{Downloading{kMiB, 4 * kMiB, kMiB}}, "\r   25%      1 /     4 MB     1 MB/s\n"},
        {{Downloading{kMiB, 4 * kMiB, kMiB}, Verifying{}},
         "\r   25%      1 /     4 MB     1 MB/s\n"
         "  verifying SHA-256...\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.want);
        auto const file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        DownloadProgressPrinter printer(file);
        for (auto const& state : c.states)
            printer(state);
        printer.end_line();
        printer.end_line();
        std::rewind(file);
        std::string written(4096, '\0');
        written.resize(std::fread(written.data(), 1, written.size(), file));
        std::fclose(file);
        EXPECT_EQ(written, c.want);
    }
}

// A catalogue entry published on the stand-in hub, listed with the catalogue's size and its body's digest.
struct HubCli : CliFixture {
    std::unique_ptr<quelvarn::test::StandInHub> stand_in = std::move(quelvarn::test::StandInHub::start()).value();
    quelvarn::test::HttpsStandIn* hub = &stand_in->server();
    quelvarn::test::ScopedEnv hub_url{"QUELVARN_HUB_URL", hub->base_url().c_str()};
    quelvarn::test::ScopedEnv ca_file{"QUELVARN_CA_FILE", hub->ca_file().c_str()};
    std::string body = std::string(5 * 1024 * 1024 + 9, 'z');
    std::string id = "qwen3.5-4b-q4_k_m";
    std::string commit;

    HubCli() {
        auto const entry = *models::find_catalog_entry(id);
        commit = stand_in->publish_at(*entry.download_url, body, entry.file_size_bytes);
    }
};

TEST(ModelCommand, ADownloadCutShortKeepsItsPartAndTheNextRunResumes) {
    HubCli cli;
    auto const url = *models::find_catalog_entry(cli.id)->download_url;
    auto pinned = url.substr(cli.hub->base_url().size());
    pinned.replace(pinned.find("/resolve/main/"), 14, "/resolve/" + cli.commit + "/");
    cli.hub->set_fault(pinned,
                       quelvarn::test::StandInFault::of(quelvarn::test::StandInFault::Kind::CloseAfter, 3'000'000, 1));
    auto const cut = cli.run({"model", "download", cli.id});
    EXPECT_EQ(cut.status, 1);
    EXPECT_TRUE(cut.out.empty()) << cut.out;
    auto const hint = fmt::format("MB already downloaded are kept; run `quelvarn-desktop model download {}` again to "
                                  "continue from there\n",
                                  cli.id);
    EXPECT_TRUE(cut.err.ends_with(hint)) << cut.err;
    // The progress line is ended before the error, which starts a line of its own.
    auto const error_line = cut.err.find("error [");
    ASSERT_NE(error_line, std::string::npos) << cut.err;
    EXPECT_NE(cut.err.find("%"), std::string::npos) << cut.err;
    EXPECT_EQ(cut.err.substr(error_line - 6, 6), " MB/s\n") << cut.err;
    auto const kept = fs::file_size(cli.data() / "models" / (cli.id + ".gguf.part"));

    auto const resumed = cli.run({"model", "download", cli.id});
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(resumed.out, fmt::format("downloaded and verified {}\n  path     {}\n  verified true\n", cli.id,
                                       (cli.data() / "models" / (cli.id + ".gguf")).string()));
    EXPECT_NE(resumed.err.find("%"), std::string::npos) << resumed.err;
    EXPECT_NE(resumed.err.find("\n  verifying SHA-256...\n"), std::string::npos) << resumed.err;
    EXPECT_EQ(cli.hub->requests().back().range, fmt::format("bytes={}-", kept));

    auto const again = cli.run({"model", "download", cli.id});
    EXPECT_EQ(again.out, cli.id + " is already installed\n");
    auto const listed = cli.run({"model", "list"});
    EXPECT_TRUE(listed.out.starts_with(fmt::format("{:<34} ", cli.id))) << listed.out;
    EXPECT_NE(listed.out.find(" MB  verified  "), std::string::npos) << listed.out;
    // Cut after its download, it is listed as damaged, its published digest notwithstanding.
    fs::resize_file(cli.data() / "models" / (cli.id + ".gguf"), cli.body.size() - 1);
    auto const cut_listed = cli.run({"model", "list"});
    EXPECT_NE(cut_listed.out.find(" MB  DAMAGED  "), std::string::npos) << cut_listed.out;
}

TEST(ModelCommand, ImportThenVerifyAChangedFile) {
    CliFixture cli;
    auto const source = cli.dir / "Llama-3.2-3B-Instruct-Q4_K_M.gguf";
    quelvarn::test::write_text_file(source, quelvarn::test::llama_file());
    auto const inspected = cli.run({"model", "inspect", source.string()});
    ASSERT_EQ(inspected.status, 0) << inspected.err;
    EXPECT_TRUE(inspected.out.ends_with("\n  can be added\n")) << inspected.out;
    EXPECT_NE(inspected.out.find("\n  architecture   llama\n"), std::string::npos) << inspected.out;

    auto const imported = cli.run({"model", "import", source.string()});
    ASSERT_EQ(imported.status, 0) << imported.err;
    auto const id = std::string("imported-llama-3-2-3b-instruct-q4-k-m");
    auto const target = cli.data() / "models" / (id + ".gguf");
    EXPECT_EQ(imported.out, fmt::format("imported as {}\n  path     {}\n  verified false (no published checksum "
                                        "exists for an imported file)\n",
                                        id, target.string()));
    // The digest taken at the import judges the file: unchanged, then changed in place (same size).
    auto const own = cli.run({"model", "verify", id});
    EXPECT_EQ(own.out, fmt::format("{} is unchanged since it was installed (it has no published checksum)\n  sha256 "
                                   "{}\n",
                                   id, models::sha256_file(target).value()));
    auto const imported_digest = models::sha256_file(target).value();
    {
        std::fstream changed(target, std::ios::in | std::ios::out | std::ios::binary);
        changed.seekp(-1, std::ios::end);
        changed.put('\x7f');
    }
    auto const damaged = cli.run({"model", "verify", id});
    EXPECT_EQ(damaged.status, 1);
    EXPECT_EQ(damaged.err, fmt::format("error [model_damaged]: invalid input: the file of {} has the SHA-256 {}, but "
                                       "it had {} when it was installed: it is damaged or was changed\n",
                                       id, models::sha256_file(target).value(), imported_digest));
    // A file dropped in by hand has no record to be held to.
    quelvarn::test::write_text_file(cli.data() / "models" / "dropped.gguf", "GGUF by hand");
    auto const dropped = cli.run({"model", "verify", "dropped"});
    EXPECT_TRUE(dropped.out.starts_with("dropped has no published checksum to verify against\n")) << dropped.out;

    auto const digest = models::sha256_file(target).value();
    ASSERT_TRUE(is_ok(quelvarn::test::install_model(cli.data() / "models", {.id = "m", .sha256 = digest},
                                                    quelvarn::test::read_text_file(target))));
    auto const verified = cli.run({"model", "verify", "m"});
    EXPECT_EQ(verified.out, fmt::format("m is verified\n  sha256 {}\n", digest));
    std::ofstream(cli.data() / "models" / "m.gguf", std::ios::app) << "changed";
    auto const failed = cli.run({"model", "verify", "m"});
    EXPECT_EQ(failed.status, 0);
    EXPECT_TRUE(failed.out.starts_with("m FAILED its integrity check\n  expected " + digest + "\n  actual   "))
        << failed.out;
    EXPECT_TRUE(fs::exists(cli.data() / "models" / "m.gguf"));
}

// `model inspect` names the problem last and `model import` refuses the file with it.
void expect_inspected_and_refused(CliFixture& cli, fs::path const& source, std::string const& problem) {
    auto const inspected = cli.run({"model", "inspect", source.string()});
    ASSERT_EQ(inspected.status, 0) << inspected.err;
    EXPECT_TRUE(inspected.out.ends_with("\n  cannot be added: " + problem + "\n")) << inspected.out;
    auto const refused = cli.run({"model", "import", source.string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "error [unsupported]: unsupported: " + problem + "\n");
}

// A cut-off copy: inspect names the incomplete file, import refuses it, and an installed model cut later
// fails its verification as a damaged model.
TEST(ModelCommand, ACutOffFileIsCalledIncompleteOrDamaged) {
    CliFixture cli;
    auto const whole = quelvarn::test::GgufWriter()
                           .text("general.architecture", "llama")
                           .text("tokenizer.chat_template", "{{ messages }}")
                           .tensor("a", {1024}, quelvarn::test::GgmlType::F32, std::string(4096, '\1'))
                           .bytes();
    auto const cut_size = whole.size() - 1000;
    auto const cut = cli.dir / "Cut.gguf";
    quelvarn::test::write_binary_file(cut, whole.substr(0, cut_size));
    auto const problem = fmt::format("models.import.problem.incomplete: the file ends at {} bytes, but its tensor "
                                     "data needs {}: it is incomplete or damaged",
                                     cut_size, whole.size());
    expect_inspected_and_refused(cli, cut, problem);

    auto const source = cli.dir / "Whole.gguf";
    quelvarn::test::write_binary_file(source, whole);
    ASSERT_EQ(cli.run({"model", "import", source.string()}).status, 0);
    fs::resize_file(cli.data() / "models" / "imported-whole.gguf", cut_size);
    auto const listed = cli.run({"model", "list"});
    EXPECT_NE(listed.out.find(" MB  DAMAGED  "), std::string::npos) << listed.out;
    auto const damaged = cli.run({"model", "verify", "imported-whole"});
    EXPECT_EQ(damaged.status, 1);
    EXPECT_EQ(damaged.err, fmt::format("error [model_damaged]: invalid input: the file of imported-whole has {} bytes, "
                                       "but it had {} when it was installed: it is incomplete or damaged\n",
                                       cut_size, whole.size()));
}

// A table of more tensors than any model has is refused for its count, wherever its fault lies (here a
// fifth dimension in its last entry, past the millionth): inspect names the count, import refuses it.
TEST(ModelCommand, ATableOfMoreTensorsThanAnyModelHasIsRefused) {
    CliFixture cli;
    auto const source = cli.dir / "Many.gguf";
    auto const header = quelvarn::test::GgufWriter()
                            .text("general.architecture", "llama")
                            .text("tokenizer.chat_template", "{{ messages }}")
                            .tensor_count(1'000'001)
                            .header();
    quelvarn::test::write_sparse_file(source, header, 24 * 1'000'000,
                                      quelvarn::test::gguf_tensor_entry("last", {1, 1, 1, 1, 1}, 0, 0));
    std::string const problem = "models.import.problem.tensor_count: the header declares 1000001 tensors, more than "
                                "any model has (at most 1000000 are accepted)";
    expect_inspected_and_refused(cli, source, problem);
    EXPECT_FALSE(fs::exists(cli.data() / "models" / "imported-many.gguf"));
}

// A FIFO named .gguf is refused at once: inspecting it must not wait for a writer.
TEST(ModelCommand, InspectOfAFifoFailsAtOnce) {
    CliFixture cli;
    auto const fifo = cli.dir / "pipe.gguf";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto const inspected = cli.run({"model", "inspect", fifo.string()});
    EXPECT_EQ(inspected.status, 1);
    EXPECT_EQ(inspected.err, fmt::format("error [not_found]: not found: {} is not a file\n", fifo.string()));
}

TEST(ModelCommand, PlanAssessAndDeleteOfAnInstalledModel) {
    CliFixture cli;
    cli.install("m");
    auto const plan = cli.run({"model", "plan", "m"});
    ASSERT_EQ(plan.status, 0) << plan.err;
    auto const lines = lines_of(plan.out);
    ASSERT_EQ(lines.size(), 10u) << plan.out;
    EXPECT_EQ(lines[0], "model        m");
    EXPECT_TRUE(lines[1].starts_with("context      ") && lines[1].ends_with(" tokens")) << lines[1];
    EXPECT_EQ(lines[4], "accelerator  Cpu");
    EXPECT_TRUE(lines[8].starts_with("notes        ")) << lines[8];

    auto const assessed = cli.run({"model", "assess", "m"});
    ASSERT_EQ(assessed.status, 0) << assessed.err;
    auto const rows = lines_of(assessed.out);
    ASSERT_GE(rows.size(), 6u) << assessed.out;
    EXPECT_TRUE(rows[0].starts_with("policy balanced  budget ")) << rows[0];
    EXPECT_EQ(rows[2],
              fmt::format("{:<32} {:<24} {:>8} {:>9} {:>8}  context", "model", "state", "needs", "source", "loadable"));
    EXPECT_TRUE(rows[3].starts_with(fmt::format("{:<32} ", "m"))) << rows[3];
    EXPECT_NE(rows[3].find(" Planned "), std::string::npos) << rows[3];
    EXPECT_TRUE(rows[3].ends_with(" (or 512 if short of memory)")) << rows[3];
    EXPECT_TRUE(rows[4].starts_with("    models.reason.")) << rows[4];
    EXPECT_NE(assessed.out.find("    models.reason.estimate_planned\n"), std::string::npos) << assessed.out;
    auto const nobody = cli.run({"model", "assess", "nobody"});
    EXPECT_EQ(lines_of(nobody.out).size(), 5u) << nobody.out; // the first line, a blank, the header, two ends

    // A model the budget refuses is judged on its own plan, as the model list judges it.
    ASSERT_TRUE(is_ok(quelvarn::test::install_model(cli.data() / "models", {.id = "huge"},
                                                    quelvarn::test::oversized_llama_header())));
    auto const huge = lines_of(cli.run({"model", "assess", "huge"}).out);
    ASSERT_GE(huge.size(), 4u);
    EXPECT_NE(huge[3].find(" TooLarge "), std::string::npos) << huge[3];
    EXPECT_NE(huge[3].find(" Planned "), std::string::npos) << huge[3];
    auto const verdict = cli.run({"hardware", "memory", "huge"});
    EXPECT_NE(verdict.out.find("\nverdict            does not fit under this policy right now\n"), std::string::npos)
        << verdict.out;

    auto const removed = cli.run({"--model", "m", "model", "delete", "m"});
    ASSERT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.out, "m deleted\n");
    EXPECT_FALSE(fs::exists(cli.data() / "models" / "m.gguf"));
    EXPECT_FALSE(fs::exists(cli.data() / "models" / "m.gguf.json"));
}

// Where a killed run is ended: after a delay, or as soon as the models folder sees a file of this name
// appear (made, or renamed into place).
struct KillMoment {
    std::chrono::microseconds delay{0};
    std::string appeared;
};

// The moments a run is killed at: spread evenly over the length of a whole run, then at each file the
// run makes on its way (the kill lands just after it appears, while the run goes on).
std::vector<KillMoment> kill_moments(std::chrono::steady_clock::duration whole, std::vector<std::string> files) {
    constexpr int kSpread = 12;
    std::vector<KillMoment> moments;
    for (int step = 1; step <= kSpread; ++step)
        moments.push_back({std::chrono::duration_cast<std::chrono::microseconds>(whole * step / kSpread), {}});
    for (auto& file : files)
        moments.push_back({{}, std::move(file)});
    return moments;
}

// Watches one folder for files that appear in it.
class FolderWatch {
public:
    explicit FolderWatch(fs::path const& folder)
        : m_fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        ::inotify_add_watch(m_fd, folder.c_str(), IN_CREATE | IN_MOVED_TO);
    }
    ~FolderWatch() { ::close(m_fd); }
    FolderWatch(FolderWatch const&) = delete;
    FolderWatch& operator=(FolderWatch const&) = delete;

    // Returns once `name` appeared, or once the process `pid` has ended (it is not reaped here).
    void wait_for(std::string_view name, pid_t pid) const {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            pollfd ready{m_fd, POLLIN, 0};
            if (::poll(&ready, 1, 20) > 0)
                for (auto got = ::read(m_fd, buffer, sizeof buffer); got > 0;) {
                    for (char const* at = buffer; at < buffer + got;) {
                        auto const* event = reinterpret_cast<inotify_event const*>(at);
                        if (event->len > 0 && name == event->name)
                            return;
                        at += sizeof(inotify_event) + event->len;
                    }
                    got = ::read(m_fd, buffer, sizeof buffer);
                }
            siginfo_t ended{};
            if (::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                ended.si_pid == pid)
                return;
        }
    }

private:
    int m_fd;
};

// Runs `args` killed at `moment`.
void run_killed_at(CliFixture const& cli, std::vector<std::string> args, KillMoment const& moment) {
    FolderWatch const watch(cli.data() / "models");
    cli.run_killed(std::move(args), [&](pid_t pid) {
        if (moment.appeared.empty())
            std::this_thread::sleep_for(moment.delay);
        else
            watch.wait_for(moment.appeared, pid);
    });
}

// What the models folder lists after a start: nothing of the model, or the whole model with its record
// (verified or not as `verified` says) and the digest of its file. True when it is listed.
bool listed_whole(fs::path const& models, std::string const& id, std::string const& digest, std::uint64_t size,
                  bool verified) {
    auto const listed = models::list_installed(models);
    EXPECT_TRUE(is_ok(listed));
    if (!listed || listed->empty())
        return false;
    EXPECT_EQ(listed->size(), 1u);
    auto const& model = listed->front();
    EXPECT_EQ(model.descriptor.id, id);
    EXPECT_GT(model.installed_at, 0u);
    EXPECT_EQ(model.verified, verified);
    EXPECT_EQ(models::recorded_sha256(model.path), digest);
    EXPECT_EQ(fs::file_size(model.path), size);
    return true;
}

// Killed at any moment of an import, the next start lists either no model, and the file imports again,
// or the whole model with its record and digest; nothing else of the import is left.
TEST(ModelCommand, AnImportKilledAtAnyMomentLeavesNoModelOrTheWholeOne) {
    CliFixture cli;
    auto const source = cli.dir / "Killed.gguf";
    auto const writer = std::move(quelvarn::test::GgufWriter()
                                      .text("general.architecture", "llama")
                                      .u32("llama.context_length", 4096)
                                      .text("tokenizer.chat_template", "{{ messages }}"));
    constexpr std::uint64_t kSize = 64 * 1024 * 1024;
    auto bytes = writer.header_for_file(kSize);
    bytes.resize(kSize, '\x33');
    quelvarn::test::write_binary_file(source, bytes);
    auto const digest = models::sha256_file(source).value();
    auto const id = std::string("imported-killed");
    auto const models_dir = cli.data() / "models";
    std::vector<std::string> const whole_model = {id + ".gguf", id + ".gguf.json"};
    auto entries = [&] {
        std::vector<std::string> names;
        for (auto const& entry : fs::directory_iterator(models_dir))
            names.push_back(entry.path().filename().string());
        std::ranges::sort(names);
        return names;
    };

    auto const began = std::chrono::steady_clock::now();
    ASSERT_EQ(cli.run({"model", "import", source.string()}).status, 0);
    auto const whole = std::chrono::steady_clock::now() - began;
    ASSERT_EQ(cli.run({"model", "delete", id}).status, 0);

    int listed = 0;
    for (auto const& moment :
         kill_moments(whole, {id + ".gguf.importing", id + ".gguf.json.tmp", id + ".gguf.json", id + ".gguf"})) {
        SCOPED_TRACE(moment.appeared.empty() ? fmt::format("after {} µs", moment.delay.count()) : moment.appeared);
        run_killed_at(cli, {"model", "import", source.string()}, moment);
        ASSERT_EQ(cli.run({"model", "list"}).status, 0); // the next start
        if (listed_whole(models_dir, id, digest, kSize, false)) {
            ++listed;
            EXPECT_EQ(entries(), whole_model);
        } else {
            EXPECT_TRUE(entries().empty()) << fmt::format("{}", fmt::join(entries(), ", "));
            auto const again = cli.run({"model", "import", source.string()});
            ASSERT_EQ(again.status, 0) << again.err;
            EXPECT_TRUE(listed_whole(models_dir, id, digest, kSize, false));
        }
        ASSERT_EQ(cli.run({"model", "delete", id}).status, 0);
    }
    // The last moments come after the rename.
    EXPECT_GT(listed, 0);
}

// The same for a catalogue download: killed at any moment, the next start lists no model, and the
// download runs again, or the whole model, verified, with its record and digest.
TEST(ModelCommand, ADownloadKilledAtAnyMomentLeavesNoModelOrTheWholeOne) {
    HubCli cli;
    auto const models_dir = cli.data() / "models";
    auto const digest = models::sha256_file([&] {
                            quelvarn::test::write_text_file(cli.dir / "body", cli.body);
                            return cli.dir / "body";
                        }())
                            .value();
    auto const began = std::chrono::steady_clock::now();
    ASSERT_EQ(cli.run({"model", "download", cli.id}).status, 0);
    auto const whole = std::chrono::steady_clock::now() - began;
    ASSERT_EQ(cli.run({"model", "delete", cli.id}).status, 0);

    int listed = 0;
    for (auto const& moment : kill_moments(
             whole, {cli.id + ".gguf.part", cli.id + ".gguf.json.tmp", cli.id + ".gguf.json", cli.id + ".gguf"})) {
        SCOPED_TRACE(moment.appeared.empty() ? fmt::format("after {} µs", moment.delay.count()) : moment.appeared);
        run_killed_at(cli, {"model", "download", cli.id}, moment);
        ASSERT_EQ(cli.run({"model", "list"}).status, 0);
        if (listed_whole(models_dir, cli.id, digest, cli.body.size(), true)) {
            ++listed;
        } else {
            auto const again = cli.run({"model", "download", cli.id});
            ASSERT_EQ(again.status, 0) << again.err;
            EXPECT_TRUE(listed_whole(models_dir, cli.id, digest, cli.body.size(), true));
        }
        ASSERT_EQ(cli.run({"model", "delete", cli.id}).status, 0);
    }
    EXPECT_GT(listed, 0);
}

} // namespace
} // namespace quelvarn::desktop::cli
