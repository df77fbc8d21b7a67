// Tests against the real llama-server that scripts/build-llama-server installs into the build tree,
// run on a tiny random-weight model made from the llama.cpp vocabulary file that script keeps in the
// cache. They skip when either is missing.

#include <cstdlib>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <core/fd.h>
#include <core/text.h>
#include <llama/backend_check.h>
#include <llama/binary.h>
#include <llama/capabilities.h>
#include <llama/ownership.h>
#include <llama/server.h>
#include <models/gguf_inspection.h>
#include <platform/process_facts.h>
#include <platform/subprocess.h>
#include <test_support/gguf_writer.h>
#include <test_support/real_llama.h>
#include <test_support/temp_dir.h>

#include "test_programs.h"

namespace quelvarn::llama {
namespace {

// Checks that the built server reports a llama.cpp version, accepts every command-line flag the
// runtime passes when it starts a server, and knows the llama architecture while rejecting a
// made-up one.
TEST(RealServer, AnswersTheProbes) {
    SKIP_WITHOUT_REAL_SERVER();
    auto program = check_backend_version(test::real_server());
    ASSERT_TRUE(is_ok(program));
    EXPECT_TRUE(program->version.starts_with("llama.cpp ")) << program->version;
    auto capabilities = probe_backend_capabilities(*program);
    ASSERT_TRUE(is_ok(capabilities));
    for (auto flag :
         {"--model", "--host", "--port", "--ctx-size", "--n-gpu-layers", "--threads", "--batch-size", "--ubatch-size",
          "--parallel", "--no-webui", "--no-slots", "--flash-attn", "--cache-type-k", "--cache-type-v"})
        EXPECT_TRUE(accepts_flag(*capabilities, flag)) << flag;
    EXPECT_EQ(supported_architectures(*program, "llama"), ArchitectureSupport::Yes);
    EXPECT_EQ(supported_architectures(*program, "no-such-architecture"), ArchitectureSupport::No);
    EXPECT_TRUE(std::holds_alternative<backend_check::Ready>(check_backend_program(test::real_server())));
}

// The server built from the pinned sources lists the architectures of those sources, and the list
// decides: names its library stores only as the tail of a longer one are known when real ("qwen2",
// inside "rwkv6qwen2") and refused when not ("ama", inside "llama").
TEST(RealServer, KnowsTheArchitecturesItLoads) {
    SKIP_WITHOUT_REAL_SERVER();
    auto program = check_backend_version(test::real_server());
    ASSERT_TRUE(is_ok(program));
    auto const folder = program->path.parent_path();
    // The list sits beside the server binary under kArchitectureListFile; its lines starting with
    // '#' are comments.
    auto list = core::read_file(folder / std::string(kArchitectureListFile));
    ASSERT_TRUE(is_ok(list)) << "scripts/build-llama-server writes the list beside the server";
    auto library = core::read_file(folder / "libllama.so");
    ASSERT_TRUE(is_ok(library));
    std::size_t listed = 0;
    for (auto line : core::split_lines(*list)) {
        if (line.starts_with('#'))
            continue;
        ++listed;
        // Each listed name must occur in the library followed by a NUL, that is, as the end of
        // some C string stored there. That ties the list to the library that was actually built.
        EXPECT_NE(library->find(std::string(line) + '\0'), std::string::npos) << line;
    }
    // A lower bound on the count, so that a truncated or nearly empty list fails here.
    EXPECT_GT(listed, 100u);

    using Support = ArchitectureSupport;
    // The No rows must be refused even though "ama" and "wen2" appear in the library as tails of
    // longer names. This shows that the list, and not a search of the library bytes, decides.
    std::pair<char const*, Support> const names[] = {
        {"llama", Support::Yes}, {"qwen2", Support::Yes}, {"qwen", Support::Yes},     {"bert", Support::Yes},
        {"glm4", Support::Yes},  {"rwkv7", Support::Yes}, {"ama", Support::No},       {"wen2", Support::No},
        {"t", Support::No},      {"weight", Support::No}, {"(unknown)", Support::No}, {"mistral", Support::No},
    };
    for (auto [name, want] : names)
        EXPECT_EQ(supported_architectures(*program, name), want) << name;

    quelvarn::test::TempDir dir;
    auto const tail = dir / "ama.gguf";
    // A minimal GGUF with the "ama" architecture, a chat template and one F32 tensor of 4
    // elements, whose 16 zero bytes are 4 floats of 4 bytes. This makes the unknown architecture
    // its only problem.
    ASSERT_TRUE(is_ok(quelvarn::test::GgufWriter()
                          .text("general.architecture", "ama")
                          .text("tokenizer.chat_template", "{{ messages }}")
                          .tensor("output_norm.weight", {4}, quelvarn::test::GgmlType::F32, std::string(16, '\0'))
                          .write(tail)));
    auto refused = models::inspect_gguf(tail, architecture_check_of(*program));
    ASSERT_TRUE(is_ok(refused));
    // Exactly one problem is expected, so the architecture check is the only thing this file
    // fails.
    EXPECT_EQ(refused->problems, (std::vector<models::GgufProblem>{models::gguf_problem::UnknownArchitecture{"ama"}}));

    // Every vocabulary file of the sources is of an architecture the server knows, and holds no model.
    auto const vocabularies = quelvarn::test::llama_vocabulary_files();
    if (vocabularies.empty())
        GTEST_SKIP() << "no llama.cpp vocabulary files (scripts/build-llama-server)";
    for (auto const& vocabulary : vocabularies) {
        SCOPED_TRACE(vocabulary.filename().string());
        auto inspection = models::inspect_gguf(vocabulary, architecture_check_of(*program));
        ASSERT_TRUE(is_ok(inspection));
        for (auto const& problem : inspection->problems)
            EXPECT_FALSE(std::holds_alternative<models::gguf_problem::UnknownArchitecture>(problem));
        ASSERT_FALSE(inspection->problems.empty());
        // Vocabulary files carry metadata but no weights, so NoTensors must come first among their
        // problems.
        EXPECT_EQ(inspection->problems.front(), models::GgufProblem(models::gguf_problem::NoTensors{}));
    }
}

// The version names the release the package pins, as the list's first line records it.
TEST(RealServer, NamesThePinnedRelease) {
    SKIP_WITHOUT_REAL_SERVER();
    auto program = check_backend_version(test::real_server());
    ASSERT_TRUE(is_ok(program));
    auto list = core::read_file(program->path.parent_path() / std::string(kArchitectureListFile));
    ASSERT_TRUE(is_ok(list));
    // The first line of the list records the pinned release after the text "llama.cpp ".
    auto const first = core::split_lines(*list).front();
    auto const at = first.find("llama.cpp ");
    ASSERT_NE(at, std::string_view::npos) << first;
    // 10 is the length of "llama.cpp ". For a first line "# llama.cpp b6110 ..." the release
    // becomes "b6110"; for a tag such as "v1.2" the 'v' is dropped below, leaving "1.2".
    auto release = first.substr(at + 10);
    release = release.substr(0, release.find(' '));
    if (release.starts_with('v'))
        release.remove_prefix(1); // a version tag: the build number is unknown, the version names it
    EXPECT_EQ(program->version, "llama.cpp " + std::string(release));
}

// The local addresses a process listens on, from /proc/net/tcp (state 0A), as "address:port" in hex.
std::vector<std::string> listening_sockets_of(std::uint32_t pid) {
    std::set<std::string> inodes;
    for (auto const& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid))) {
        std::error_code error;
        auto target = std::filesystem::read_symlink(entry.path(), error).string();
        // A socket link reads "socket:[<inode>]". The 8-character prefix and the closing bracket
        // are cut off, so "socket:[12345]" (14 characters) gives substr(8, 5) = "12345".
        if (target.starts_with("socket:["))
            inodes.insert(target.substr(8, target.size() - 9));
    }
    std::vector<std::string> listening;
    for (auto table : {"tcp", "tcp6"}) {
        auto text = core::read_file(fmt::format("/proc/{}/net/{}", pid, table)).value_or("");
        std::istringstream lines(text);
        std::string line;
        // The first line of each table is a header and is skipped.
        std::getline(lines, line);
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            // Keeping only rows in state 0A (listening) whose inode belongs to this process leaves
            // out connections and other processes' sockets.
            if (state == "0A" && inodes.contains(inode))
                listening.push_back(local);
        }
    }
    return listening;
}

// Starts the real server directly from a ServerStart, outside the runtime, and checks how it is
// exposed: health open to all, properties behind the bearer token, and a single socket on
// loopback.
TEST(RealServer, StartsOnATinyModelOnLoopbackAndStops) {
    SKIP_WITHOUT_REAL_SERVER();
    if (!std::filesystem::exists(test::vocabulary()))
        GTEST_SKIP() << "no llama.cpp vocabulary at " << test::vocabulary() << " (scripts/build-llama-server)";
    quelvarn::test::TempDir data;
    auto model = data / "tiny.gguf";
    auto writer = quelvarn::test::tiny_llama_model(
        {test::vocabulary(), "{% for m in messages %}<|{{ m['role'] }}|>{{ m['content'] }}{% endfor %}<|assistant|>"});
    ASSERT_TRUE(is_ok(writer));
    ASSERT_TRUE(is_ok(writer->write(model)));
    remember_backend_paths(data / "backends", test::test_host());
    auto program = check_backend_version(test::real_server());
    ASSERT_TRUE(is_ok(program));
    auto capabilities = probe_backend_capabilities(*program);
    ASSERT_TRUE(is_ok(capabilities));
    // The first ServerPlan value, 256, is the context size that the server's properties must
    // report back.
    ServerStart start{*program, *capabilities, model, "tiny", ServerPlan{256, 0, 2, 64, 64, true, "f16"}};

    auto server = start_server(start);
    ASSERT_TRUE(is_ok(server));
    auto const pid = server->pid();
    auto health = http_get(backend_base_url(server->port()), "/health");
    ASSERT_TRUE(is_ok(health));
    // The health endpoint answers without a token, while /props below refuses an unauthenticated
    // request with 401.
    EXPECT_EQ(health->status, 200);
    auto refused = http_get(backend_base_url(server->port()), "/props");
    ASSERT_TRUE(is_ok(refused));
    EXPECT_EQ(refused->status, 401);
    auto props = fetch_props(bearer_header(*server));
    ASSERT_TRUE(is_ok(props));
    EXPECT_EQ(props->n_ctx, 256u);
    // 127.0.0.1 in /proc/net/tcp's byte order, and our port.
    EXPECT_EQ(listening_sockets_of(pid), (std::vector<std::string>{fmt::format("0100007F:{:04X}", server->port())}));

    // Stopping the only backend empties its record, so the records file is deleted, as
    // update_backend_records does when nothing is left.
    ASSERT_TRUE(is_ok(stop_server(std::move(*server))));
    EXPECT_FALSE(platform::process_alive(pid));
    EXPECT_FALSE(std::filesystem::exists(*backend_records_path()));
    remember_backend_paths(std::nullopt, std::nullopt);
}

} // namespace
} // namespace quelvarn::llama
