// Finding whisper-cli and asking its version.

#include <voice/transcription.h>

#include <csignal>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <core/companion.h>
#include <core/log.h>
#include <core/text.h>
#include <platform/current_exe.h>
#include <platform/subprocess.h>

#include "child_output.h"
#include "log_targets.h"

namespace quelvarn::voice {

namespace {

// Cap on each of the two streams of the --version run.
constexpr std::size_t kVersionOutputLimit = 65536;

// Standard output and error output are joined with a newline, invalid UTF-8 is replaced, and the
// first line containing "whisper" in any letter case is returned trimmed. Example: "  Whisper CLI
// build  " on error output alone gives "Whisper CLI build".
std::string version_line(std::string const& output, std::string const& error) {
    auto const text = core::lossy_utf8(output + "\n" + error);
    for (auto line : core::split_lines(text))
        if (core::to_lower_full(line).find("whisper") != std::string::npos)
            return std::string(core::trim_white_space(line));
    return {};
}

// The version (empty when no line names whisper; a line printed before the program was stopped
// counts), and whether the program ran and ended within `limit`: only such an answer is kept.
struct VersionAnswer {
    std::string version;
    bool answered = false;
};

// Runs the program with --version in its own process group and polls every 50 ms until it exits or
// limit passes. On timeout the whole group is killed, so any children the program started are
// killed too. A failed spawn returns an empty, unanswered result.
VersionAnswer ask_whisper_version(std::filesystem::path const& path, std::chrono::milliseconds limit) {
    platform::SpawnOptions options{path, {"--version"}, {}, platform::ChildStream::Pipe, platform::ChildStream::Pipe};
    options.own_process_group = true;
    auto child = platform::Subprocess::spawn(options);
    if (!child)
        return {};
    ChildOutput output(child->pid(), child->take_output(), child->take_error(), kVersionOutputLimit,
                       kVersionOutputLimit);
    auto const deadline = std::chrono::steady_clock::now() + limit;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        auto status = child->try_wait();
        // Both an error from try_wait and an exit status count as ended.
        ended = !status || status->has_value();
        if (!ended)
            output.pump(std::chrono::milliseconds(50));
    }
    if (!ended) {
        child->kill_group_and_reap();
        core::log_warn(kBinaryLog, "the speech backend's version is unknown",
                       {{"error", core::no_answer_message(path, limit)}});
    }
    // Drained after a kill as well, so lines printed before the stop are still searched.
    output.drain();
    return {version_line(output.output(), output.error()), ended};
}

} // namespace

// Matches only the exact codes from voice_language_code: "de" matches, "DE" or "german" does not.
std::optional<VoiceLanguage> parse_voice_language(std::string_view text) {
    for (auto language :
         {VoiceLanguage::Auto, VoiceLanguage::En, VoiceLanguage::De, VoiceLanguage::Ru, VoiceLanguage::Uk})
        if (voice_language_code(language) == text)
            return language;
    return std::nullopt;
}

std::string_view voice_language_code(VoiceLanguage language) {
    switch (language) {
    case VoiceLanguage::Auto:
        return "auto";
    case VoiceLanguage::En:
        return "en";
    case VoiceLanguage::De:
        return "de";
    case VoiceLanguage::Ru:
        return "ru";
    case VoiceLanguage::Uk:
        return "uk";
    }
    // Reached only for a value outside the enumerators.
    return "auto";
}

core::Result<std::filesystem::path> find_whisper_cli() {
    auto executable = platform::current_executable();
    // When the running executable's path is unknown, the search runs without it.
    return find_whisper_cli_beside(executable ? std::optional(*executable) : std::nullopt);
}

core::Result<std::filesystem::path> find_whisper_cli_beside(std::optional<std::filesystem::path> const& executable) {
    auto search = core::find_companion({"QUELVARN_WHISPER_CLI", "whisper.cpp", "whisper-cli", kBinaryLog}, executable);
    if (search.found)
        return std::move(*search.found);
    // The message lists every place searched, joined with commas.
    return core::fail(core::CoreError::unsupported(
        fmt::format("no speech backend found. Looked in: {}", fmt::join(search.looked_in, ", "))));
}

core::Result<SpeechBackend> locate_whisper_cli(SpeechProbe const& probe) {
    auto executable = platform::current_executable();
    return locate_whisper_cli_beside(executable ? std::optional(*executable) : std::nullopt, probe);
}

core::Result<SpeechBackend> locate_whisper_cli_beside(std::optional<std::filesystem::path> const& executable,
                                                      SpeechProbe const& probe) {
    auto const path = TRY(find_whisper_cli_beside(executable));
    // Taken before the probe runs; it is the key the fresh answer is stored under.
    auto const stamp = core::stamp_program(path);
    // A cached version for this stamp spares running the program.
    if (auto kept = kept_whisper_version(path, probe))
        return SpeechBackend{path, std::move(*kept)};
    auto answer = ask_whisper_version(path, probe.limit);
    // Only an answer from a program that ended in time is stored, and only when both a cache and a
    // stamp exist; an empty version from such a run is stored too.
    if (answer.answered && probe.cache && stamp)
        probe.cache->keep_if_unchanged(*stamp, core::Json{{"version", answer.version}});
    return SpeechBackend{path, std::move(answer.version)};
}

// Gives nothing when there is no cache, no stamp, no stored answer, or no string "version" member
// in the answer.
std::optional<std::string> kept_whisper_version(std::filesystem::path const& path, SpeechProbe const& probe) {
    auto const stamp = core::stamp_program(path);
    if (!probe.cache || !stamp)
        return std::nullopt;
    auto const answer = probe.cache->answer_for(*stamp);
    auto const* version = answer ? core::find_member(*answer, "version") : nullptr;
    if (!version || !version->is_string())
        return std::nullopt;
    return version->get<std::string>();
}

// Always runs the program, without reading or filling the cache; whether it answered is dropped,
// leaving an empty version when it gave none.
SpeechBackend check_whisper_version(std::filesystem::path const& path, std::chrono::milliseconds limit) {
    return SpeechBackend{path, ask_whisper_version(path, limit).version};
}

} // namespace quelvarn::voice
