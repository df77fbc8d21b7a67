#pragma once
// Speech to text through the outside program whisper-cli: finding it, asking its version, and one
// watched run per clip. Every call blocks its thread for the program's run; cancellation comes
// only through the shared flag.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <core/companion.h>
#include <core/error.h>
#include <core/probe_cache.h>
#include <voice/voice_error.h>

namespace quelvarn::voice {

struct SpeechBackend {
    std::filesystem::path path;
    std::string version; // may be empty
    bool operator==(SpeechBackend const&) const = default;
};

enum class VoiceLanguage { Auto, En, De, Ru, Uk };

// Exactly "auto", "en", "de", "ru" or "uk" (case-sensitive).
std::optional<VoiceLanguage> parse_voice_language(std::string_view text);
std::string_view voice_language_code(VoiceLanguage language);

struct Transcription {
    std::string text;     // cleaned, never empty
    std::string language; // the requested language's code
    std::uint64_t milliseconds = 0;
    bool operator==(Transcription const&) const = default;
};

// How the version probe runs: where its answers are kept (none: nowhere, every lookup asks) and how
// long the program may take to answer.
struct SpeechProbe {
    std::optional<core::ProbeCache> cache;
    std::chrono::milliseconds limit = core::kProbeLimit;
};

// QUELVARN_WHISPER_CLI (absolute paths only), then the places installed beside the executable;
// Unsupported "no speech backend found. Looked in: {}". The version comes from `probe`'s cache while
// the program is unchanged, else from one `--version` run, kept when the program answered.
[[nodiscard]] core::Result<SpeechBackend> locate_whisper_cli(SpeechProbe const& probe = {});
// The same with the executable's path given (absent when it cannot be told).
[[nodiscard]] core::Result<SpeechBackend>
locate_whisper_cli_beside(std::optional<std::filesystem::path> const& executable, SpeechProbe const& probe = {});
// The search alone, starting nothing: the program's path, or the Unsupported failure above.
[[nodiscard]] core::Result<std::filesystem::path>
find_whisper_cli_beside(std::optional<std::filesystem::path> const& executable);
[[nodiscard]] core::Result<std::filesystem::path> find_whisper_cli();
// Starts nothing: the version kept for the program in its present state, if any.
std::optional<std::string> kept_whisper_version(std::filesystem::path const& path, SpeechProbe const& probe);

// Runs `path --version` in a process group of its own, ended with the group after `limit` (a
// warning "{path} did not answer within 10 s"); the version is the first line of what it printed that
// mentions whisper, else empty. Never fails.
SpeechBackend check_whisper_version(std::filesystem::path const& path,
                                    std::chrono::milliseconds limit = core::kProbeLimit);

struct TranscribeOptions {
    std::chrono::milliseconds deadline = std::chrono::seconds(900);
    std::chrono::milliseconds poll_interval{50};
    std::chrono::milliseconds term_grace{500}; // SIGTERM, then SIGKILL after this
};

// model_missing, audio("no clip to transcribe at {}"), the gate's silence or nothing_heard,
// cancelled, nothing_heard for an empty transcript, or backend(…) for the program's failures.
[[nodiscard]] VoiceResult<Transcription>
transcribe_clip(std::filesystem::path const& program, std::filesystem::path const& model,
                std::filesystem::path const& clip, VoiceLanguage language, unsigned threads,
                std::shared_ptr<std::atomic<bool>> const& cancel, TranscribeOptions const& options = {});

// The transcript lines, trimmed, without blank and bracketed lines, joined by one blank; "" for
// output that is not UTF-8.
std::string clean_transcript(std::string_view output);
// The last three non-blank lines, newest first, joined by " / ".
std::string error_tail(std::string_view error_output);

} // namespace quelvarn::voice
