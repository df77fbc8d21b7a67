// One watched run of whisper-cli over a clip.

#include <voice/transcription.h>

#include <csignal>
#include <cstring>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <core/companion.h>
#include <core/text.h>
#include <platform/subprocess.h>
#include <voice/level_gate.h>

#include "child_output.h"

namespace quelvarn::voice {

namespace {

// Transcripts of the longest clip are a few kilobytes; a program that floods more is cut off.
constexpr std::size_t kOutputLimit = 4 * 1024 * 1024;
// Limit for the error stream passed to ChildOutput; error_tail then picks lines from what is kept.
constexpr std::size_t kErrorTail = 64 * 1024;

// stat follows links, so a link to a regular file passes; a directory, a missing path or a failing
// stat gives false.
bool names_regular_file(std::filesystem::path const& path) {
    struct stat facts {};
    return ::stat(path.c_str(), &facts) == 0 && S_ISREG(facts.st_mode);
}

// The status as the system words it: "exit status: 1", "signal: 9 (SIGKILL)".
std::string exit_wording(platform::ExitStatus status) {
    // WIFEXITED and WIFSIGNALED decode the raw wait status; any other status, such as a stopped
    // child, is shown as the raw number.
    if (WIFEXITED(status.raw))
        return fmt::format("exit status: {}", WEXITSTATUS(status.raw));
    if (WIFSIGNALED(status.raw)) {
        int number = WTERMSIG(status.raw);
        // sigabbrev_np gives the name without the SIG prefix, or null for a number it does not
        // know, and then only the number is shown.
        char const* name = sigabbrev_np(number);
        auto text = name ? fmt::format("signal: {} (SIG{})", number, name) : fmt::format("signal: {}", number);
        if (WCOREDUMP(status.raw))
            text += " (core dumped)";
        return text;
    }
    return fmt::format("wait status: {}", status.raw);
}

// A null pointer counts as not cancelled.
bool cancelled(std::shared_ptr<std::atomic<bool>> const& cancel) {
    return cancel && cancel->load(std::memory_order_acquire);
}

// SIGTERM, then SIGKILL when the program is still there after the grace time; reaped once.
void stop_program(platform::Subprocess& child, ChildOutput& output, TranscribeOptions const& options) {
    child.signal(SIGTERM);
    auto const give_up = std::chrono::steady_clock::now() + options.term_grace;
    while (std::chrono::steady_clock::now() < give_up) {
        // An error from try_wait and a reported exit both end the wait here.
        auto ended = child.try_wait();
        if (!ended || *ended)
            return;
        // Pumping during the grace time keeps a program that writes while shutting down from
        // blocking on a full pipe.
        output.pump(options.poll_interval);
    }
    // Reached only when the grace time ran out with the program still running.
    child.kill_and_reap();
}

VoiceResult<Transcription> ended_run(platform::ExitStatus status, ChildOutput const& output, VoiceLanguage language,
                                     std::chrono::steady_clock::time_point started) {
    auto const& out = output.output();
    auto const& err = output.error();
    // On failure, the last error lines become the message. Error output that is not valid UTF-8,
    // or has no non-blank line, falls back to the exit wording, e.g. "the speech backend exited
    // with exit status: 1".
    if (!status.success()) {
        auto tail = core::is_valid_utf8(err) ? error_tail(err) : std::string();
        if (tail.empty())
            tail = fmt::format("the speech backend exited with {}", exit_wording(status));
        return voice_fail(VoiceError::backend(std::move(tail)));
    }
    auto text = clean_transcript(out);
    // A clean exit with no usable line is reported as nothing heard, not as an empty transcript.
    if (text.empty())
        return voice_fail(VoiceError::of(VoiceReason::NothingHeard));
    // Elapsed time counts from before the spawn, so process start-up is included.
    auto const elapsed = std::chrono::steady_clock::now() - started;
    return Transcription{
        std::move(text), std::string(voice_language_code(language)),
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())};
}

} // namespace

// Invalid UTF-8 gives an empty string. Blank lines and lines wholly in brackets are dropped, and
// the rest are trimmed and joined with single spaces. Example: " Hello\n[noise]\nworld \n" gives
// "Hello world".
std::string clean_transcript(std::string_view output) {
    if (!core::is_valid_utf8(output))
        return {};
    std::string joined;
    for (auto line : core::split_lines(output)) {
        auto trimmed = core::trim_white_space(line);
        if (trimmed.empty() || (trimmed.starts_with('[') && trimmed.ends_with(']')))
            continue;
        if (!joined.empty())
            joined += ' ';
        joined += trimmed;
    }
    return std::string(core::trim_white_space(joined));
}

// Walks lines from the end and keeps up to three non-blank ones, last first, joined by " / "; each
// keeps its own spacing apart from a trailing CR. Example: "w\nx\n\ny\nz" gives "z / y / x".
std::string error_tail(std::string_view error_output) {
    auto lines = core::split_lines(error_output);
    std::string tail;
    int taken = 0;
    for (auto line = lines.rbegin(); line != lines.rend() && taken < 3; ++line) {
        if (core::trim_white_space(*line).empty())
            continue;
        auto text = *line;
        if (text.ends_with('\r'))
            text.remove_suffix(1);
        if (taken++ > 0)
            tail += " / ";
        tail += text;
    }
    return tail;
}

VoiceResult<Transcription> transcribe_clip(std::filesystem::path const& program, std::filesystem::path const& model,
                                           std::filesystem::path const& clip, VoiceLanguage language, unsigned threads,
                                           std::shared_ptr<std::atomic<bool>> const& cancel,
                                           TranscribeOptions const& options) {
    // Checks run before any program is started: model, clip, then the level gate, whose error is
    // returned as is. A cancellation that arrived by then returns without spawning.
    if (!names_regular_file(model))
        return voice_fail(VoiceError::of(VoiceReason::ModelMissing));
    if (!names_regular_file(clip))
        return voice_fail(VoiceError::audio(fmt::format("no clip to transcribe at {}", clip.string())));
    TRY_VOID(gate_clip(clip));
    if (cancelled(cancel))
        return voice_fail(VoiceError::of(VoiceReason::Cancelled));

    auto const started = std::chrono::steady_clock::now();
    // threads is passed on as given, zero included.
    std::vector<std::string> args{"--model",         model.string(),
                                  "--file",          clip.string(),
                                  "--language",      std::string(voice_language_code(language)),
                                  "--threads",       std::to_string(threads),
                                  "--no-timestamps", "--no-prints"};
    auto child =
        platform::Subprocess::spawn({program, args, {}, platform::ChildStream::Pipe, platform::ChildStream::Pipe});
    if (!child)
        return voice_fail(VoiceError::backend(core::start_failure_message(program, child.error())));
    // Standard output is capped at kOutputLimit and error output at kErrorTail.
    ChildOutput output(child->pid(), child->take_output(), child->take_error(), kOutputLimit, kErrorTail);
    // The deadline counts from before the spawn.
    auto const deadline = started + options.deadline;

    // Starts as Cancelled, so leaving the loop because the flag was set returns that; every other
    // exit overwrites it.
    VoiceResult<Transcription> result = voice_fail(VoiceError::of(VoiceReason::Cancelled));
    while (!cancelled(cancel)) {
        auto ended = child->try_wait();
        if (!ended) {
            result =
                voice_fail(VoiceError::backend(fmt::format("cannot wait for the backend: {}", ended.error().text)));
            break;
        }
        // Pipes are drained before reading, so output written just before exit is kept; this path
        // skips stop_program because the program has already ended.
        if (*ended) {
            output.drain();
            return ended_run(**ended, output, language, started);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            result = voice_fail(VoiceError::backend("the speech backend did not finish in fifteen minutes"));
            break;
        }
        // The pause between checks also drains both pipes, so a talkative program never blocks.
        output.pump(options.poll_interval);
    }
    // Each break and a cancellation reach this line, so the program is stopped before any of those
    // results is returned.
    stop_program(*child, output, options);
    return result;
}

} // namespace quelvarn::voice
