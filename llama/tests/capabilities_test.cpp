/*
 * Tests how the backend's abilities are read. parse_help_flags collects long options from --help
 * text, parse_device_memory reads a device's total size from a --list-devices line, and
 * probe_backend_capabilities runs the program for both and combines the results.
 * supported_architectures says whether a model architecture name is known, from a list file beside
 * the program when one names something, and otherwise by scanning a llama library there.
 * accepts_flag treats a lone "__all__" entry as accepting every option. The scripted test
 * program's answers are chosen through QUELVARN_FAKE_LLAMA_SCRIPT.
 */
#include <llama/capabilities.h>

#include <span>

#include <gtest/gtest.h>

#include <core/log.h>
#include <test_support/temp_dir.h>

#include "test_programs.h"

namespace quelvarn::llama {
namespace {

using quelvarn::test::ScopedEnv;
using quelvarn::test::TempDir;
using quelvarn::test::write_text_file;
using Flags = std::set<std::string>;

TEST(ParseHelpFlags, Table) {
    struct Case {
        std::string_view help;
        Flags want;
    };
    // Only "--" options are kept, and short ones such as "-c" are dropped. Commas, "|", "=", "."
    // and Unicode spaces end a name. Names with fewer than two characters after the hyphens, made
    // only of hyphens, or ending in "-" are rejected. The result is a set, so a repeated option
    // appears once.
    Case const cases[] = {
        {"-c,    --ctx-size N       size of the prompt context", {"--ctx-size"}},
        {"-fa,   --flash-attn [on|off|auto]  set Flash Attention use", {"--flash-attn"}},
        {"--cache-type-k=TYPE", {"--cache-type-k"}},
        {"--slots, --no-slots|--x", {"--no-slots", "--slots"}},
        {"-ngl,  --gpu-layers, --n-gpu-layers N", {"--gpu-layers", "--n-gpu-layers"}},
        {"--a --- ---- --ab-", {}}, // too short, only hyphens, or ending in "-"
        {"--ab", {"--ab"}},
        {"--abc.def\u00a0--port\u2003--host", {"--abc", "--host", "--port"}}, // Unicode white space separates
        {"(--model) --model", {"--model"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.help);
        EXPECT_EQ(parse_help_flags(c.help), c.want);
    }
}

TEST(ParseDeviceMemory, Table) {
    struct Case {
        std::string_view line;
        std::optional<std::uint64_t> want;
    };
    // Sizes are MiB shifted left by 20 into bytes, so 8192 MiB gives 8589934592, and a leading "+"
    // is accepted. A line gives nothing when another parenthesised group comes first, when no size
    // follows "(", or when the size is zero, negative or too large for 64 bits.
    Case const cases[] = {
        {"  Vulkan0: AMD Radeon (8192 MiB, 7000 MiB free)", 8192ull << 20},
        {"  CUDA0: NVIDIA (+16384 MiB, 15000 MiB free)", 16384ull << 20},
        {"  GPU0: Card (rev 2) (8192 MiB, 8000 MiB free)", std::nullopt},
        {"  CPU: no size here", std::nullopt},
        {"  X: (0 MiB, 0 MiB free)", std::nullopt},
        {"  X: (-5 MiB)", std::nullopt},
        {"  X: (", std::nullopt},
        {"  X: (99999999999999999999 MiB)", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(parse_device_memory(c.line), c.want);
    }
}

TEST(AcceptsFlag, SentinelAloneAcceptsEverything) {
    // The sentinel alone accepts any name and counts as zero backend flags.
    auto all = BackendCapabilities::accept_everything();
    EXPECT_TRUE(accepts_flag(all, "--anything"));
    EXPECT_EQ(backend_flag_count(all), 0u);

    // Mixed with real flags, "__all__" is just one more name: it accepts nothing extra and is
    // counted among the two flags.
    BackendCapabilities mixed{std::nullopt, "llama.cpp 1", {"__all__", "--port"}};
    EXPECT_FALSE(accepts_flag(mixed, "--anything"));
    EXPECT_TRUE(accepts_flag(mixed, "--port"));
    EXPECT_EQ(backend_flag_count(mixed), 2u);
}

TEST(ProbeBackendCapabilities, ReadsOptionsAndTheLargestDevice) {
    // Two devices are listed; the larger total, 16384 MiB, is expected, whatever the free figures
    // say.
    ScopedEnv script(
        "QUELVARN_FAKE_LLAMA_SCRIPT",
        R"({"devices_text": "Available devices:\n  A: one (8192 MiB, 1 MiB free)\n  B: two (16384 MiB, 2 MiB free)\n"})");
    core::LogCapture capture;
    auto probed = probe_backend_capabilities({test::fake_server(), "llama.cpp 6110"});
    ASSERT_TRUE(is_ok(probed));
    EXPECT_EQ(probed->backend, "llama.cpp 6110");
    EXPECT_EQ(probed->accelerator_bytes, 16384ull << 20);
    for (auto flag : {"--ctx-size", "--n-gpu-layers", "--flash-attn", "--cache-type-v", "--no-slots", "--no-webui"})
        EXPECT_TRUE(probed->flags.contains(flag)) << flag;
    auto logged = capture.find("backend capabilities probed");
    ASSERT_TRUE(logged);
    // The log's flags field is the count of flags read, not the flags themselves.
    EXPECT_EQ(*logged->field("flags"), std::to_string(probed->flags.size()));
    EXPECT_EQ(*capture.find("the accelerator reported how much it will hold")->field("accelerator_mb"), "16384");
}

TEST(ProbeBackendCapabilities, Failures) {
    {
        // Help text on standard error counts too; a failing --list-devices leaves the memory unknown.
        ScopedEnv script("QUELVARN_FAKE_LLAMA_SCRIPT", R"({"help_text": "", "help_exit": 1, "devices_exit": 1})");
        auto probed = probe_backend_capabilities({test::fake_server(), "v"});
        ASSERT_FALSE(probed);
        EXPECT_EQ(probed.error(),
                  core::CoreError::unsupported(test::fake_server().string() + " printed no recognisable options"));
    }
    {
        // Help is readable but listing devices fails: the probe still succeeds, with the
        // accelerator size left unknown.
        ScopedEnv script("QUELVARN_FAKE_LLAMA_SCRIPT", R"({"help_text": "--port N", "devices_exit": 1})");
        auto probed = probe_backend_capabilities({test::fake_server(), "v"});
        ASSERT_TRUE(is_ok(probed));
        EXPECT_EQ(probed->flags, Flags{"--port"});
        EXPECT_EQ(probed->accelerator_bytes, std::nullopt);
    }
    TempDir dir;
    // A program that cannot be started gives a Runtime error worded as "cannot ask … what it
    // supports".
    auto missing = probe_backend_capabilities({dir / "llama-server", "v"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), core::CoreError::runtime("cannot ask " + (dir / "llama-server").string() +
                                                        " what it supports: No such file or directory (os error 2)"));
}

struct ArchitectureCase {
    std::string_view name;
    ArchitectureSupport want;
};

// Checks each row against the same program, tagging failures with the architecture name.
void expect_answers(BackendProgram const& program, std::span<ArchitectureCase const> cases) {
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(supported_architectures(program, c.name), c.want);
    }
}

TEST(SupportedArchitectures, ScansTheFirstLlamaLibraryBesideTheProgram) {
    TempDir dir;
    BackendProgram program{dir / "llama-server", "v"};
    // Without a program there is nothing to look at, so the answer is CannotTell.
    EXPECT_EQ(supported_architectures(std::nullopt, "llama"), ArchitectureSupport::CannotTell);
    // Names longer than 64 characters, like the empty name, are answered No before any file is
    // read.
    EXPECT_EQ(supported_architectures(program, std::string(65, 'a')), ArchitectureSupport::No);
    EXPECT_EQ(supported_architectures(program, ""), ArchitectureSupport::No);
    // No library exists beside the program yet, so the answer is CannotTell.
    EXPECT_EQ(supported_architectures(program, "llama"), ArchitectureSupport::CannotTell);

    // As the linker stores names: "qwen2" only as the tail of "rwkv6qwen2", never between zero bytes.
    std::string const names("x\0llama\0qwen3\0rwkv6qwen2\0(unknown)\0", 35);
    // Guards the premise of the "qwen2" row: it appears only as the tail of "rwkv6qwen2", never as
    // a whole stored string.
    ASSERT_EQ(names.find(std::string("\0qwen2\0", 7)), std::string::npos);
    write_text_file(dir / "libllama.so.0", names);
    // Sorts after libllama.so.0, so its names must not be found.
    write_text_file(dir / "libllama.so.1", std::string("\0gemma3\0", 8));
    write_text_file(dir / "libllama.txt", std::string("\0phi3\0", 6));
    // A name between two zero bytes is Yes; one matching only the tail of a stored string is
    // CannotTell; one that is not a tail of anything stored, or is the "(unknown)" placeholder, is
    // No.
    ArchitectureCase const cases[] = {
        {"llama", ArchitectureSupport::Yes},
        {"qwen3", ArchitectureSupport::Yes},
        {"rwkv6qwen2", ArchitectureSupport::Yes},
        // Tails of a longer string, real ("qwen2") or not ("ama", "wen2"), cannot be told apart.
        {"qwen2", ArchitectureSupport::CannotTell},
        {"ama", ArchitectureSupport::CannotTell},
        {"wen2", ArchitectureSupport::CannotTell},
        {"qwen", ArchitectureSupport::No},   // a name must end where a stored string ends
        {"gemma3", ArchitectureSupport::No}, // only the first library by path is read
        {"phi3", ArchitectureSupport::No},
        {"(unknown)", ArchitectureSupport::No}, // llama.cpp's placeholder, stored but never loadable
    };
    expect_answers(program, cases);
}

// A server built from known sources lists its architectures; the list decides, the library is not read.
TEST(SupportedArchitectures, TheListBesideTheProgramDecides) {
    TempDir dir;
    BackendProgram program{dir / "llama-server", "v"};
    // The list file lives in the same directory as the program, under the name
    // kArchitectureListFile.
    auto const list = dir / std::string(kArchitectureListFile);
    write_text_file(dir / "libllama.so", std::string("\0phi3\0rwkv6qwen2\0", 17));
    // Lines are trimmed, and blank or "#" lines are skipped, so " qwen2 " counts as qwen2 while
    // the comment line never matches.
    write_text_file(list, "# from src/llama-arch.cpp\nllama\n qwen2 \n\nrwkv6qwen2\n");
    ArchitectureCase const cases[] = {
        {"llama", ArchitectureSupport::Yes},
        {"qwen2", ArchitectureSupport::Yes},
        {"rwkv6qwen2", ArchitectureSupport::Yes},
        {"ama", ArchitectureSupport::No},
        {"wen2", ArchitectureSupport::No},
        {"phi3", ArchitectureSupport::No},
        {"# from src/llama-arch.cpp", ArchitectureSupport::No},
    };
    expect_answers(program, cases);
    // A list without a name, or one that is not a file, leaves the answer to the library.
    write_text_file(list, "# nothing\n\n");
    EXPECT_EQ(supported_architectures(program, "phi3"), ArchitectureSupport::Yes);
    std::filesystem::remove(list);
    // A directory at the list's path also falls back; qwen2 is only a tail in the library, so the
    // answer is CannotTell.
    std::filesystem::create_directory(list);
    EXPECT_EQ(supported_architectures(program, "qwen2"), ArchitectureSupport::CannotTell);
}

} // namespace
} // namespace quelvarn::llama
