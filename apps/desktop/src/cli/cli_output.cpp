/*
 * Writes command-line output to the terminal with control characters escaped, and remembers the
 * first failed write to standard output in a shared atomic so that later prints stop trying.
 * cancel_when_output_fails wraps a generation event sink: after each event it reads that atomic
 * and cancels the running request once output has failed. The file also reads all of standard
 * input as UTF-8 text, and formats sizes, speeds, flags and accelerator names for the reports.
 */
#include <desktop/cli/cli_output.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include <unistd.h>

#include <fmt/format.h>

#include <core/text.h>
#include <llama/runtime.h>

namespace quelvarn::desktop::cli {

// Line breaks pass through unescaped here, while one_line escapes them as well, so its result
// always stays on a single terminal line.
std::string terminal_text(std::string_view text) {
    return core::escape_control_characters(text, core::LineBreaks::Keep);
}

std::string one_line(std::string_view text) {
    return core::escape_control_characters(text, core::LineBreaks::Escape);
}

namespace {

// The first errno of a failed write to standard output; the command line's one thread writes it, a
// generation callback may read it.
std::atomic<int> g_output_failure{0};

} // namespace

int write_and_flush(std::FILE* stream, std::string_view text) {
    // errno is cleared first so that an old value is not reported. When fwrite or fflush fails
    // without setting errno, EIO is returned instead. fflush is skipped when fwrite already came
    // up short.
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stream) != text.size() || std::fflush(stream) != 0)
        return errno != 0 ? errno : EIO;
    return 0;
}

bool print_and_flush(std::string_view text) {
    // Once a write has failed, every later print returns false without trying again, so the stored
    // code is always the first failure.
    if (g_output_failure.load() != 0)
        return false;
    int const failure = write_and_flush(stdout, terminal_text(text));
    if (failure == 0)
        return true;
    g_output_failure.store(failure);
    return false;
}

// A failed note is ignored and never touches g_output_failure, so problems on standard error do
// not cancel a generation.
void note_and_flush(std::string_view text) {
    (void)write_and_flush(stderr, terminal_text(text));
}

int standard_output_failure() {
    return g_output_failure.load();
}

llama::GenerationEventSink cancel_when_output_fails(llama::InferenceRuntime& runtime, std::string request_id,
                                                    llama::GenerationEventSink on_event) {
    // The runtime is captured by reference and must outlive the returned sink; cancelled makes the
    // sink ask for cancellation at most once.
    return [&runtime, request_id = std::move(request_id), on_event = std::move(on_event),
            cancelled = false](llama::GenerationEvent const& event) mutable {
        // Every event, including the one that reveals the failure, still reaches the wrapped sink
        // before any cancellation.
        on_event(event);
        if (cancelled || standard_output_failure() == 0)
            return;
        cancelled = true;
        // Gone already when the generation has just ended; nothing is left to stop then.
        (void)runtime.cancel_request(request_id);
    };
}

core::Result<std::string> read_stdin_text() {
    std::string text;
    char buffer[65536];
    for (;;) {
        // Reads the raw descriptor until read returns 0 at end of input; an interrupted read
        // (EINTR) is retried rather than treated as an error.
        auto got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got == 0)
            break;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return core::fail(core::CoreError::io(fmt::format("cannot read stdin: {}", core::os_error_text(errno))));
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    // UTF-8 is checked only after the whole input is read, because a multibyte character can be
    // split across two 64 KiB chunks.
    if (!core::is_valid_utf8(text))
        return core::fail(core::CoreError::io("cannot read stdin: stream did not contain valid UTF-8"));
    return text;
}

std::string format_megabytes(std::optional<std::uint64_t> bytes) {
    // Integer division truncates, so 1,572,864 bytes (1.5 MiB) prints as "1 MB".
    return bytes ? fmt::format("{} MB", *bytes / (1024 * 1024)) : std::string("unknown");
}

std::string speed_text(llama::GenerationStats const& stats) {
    auto speed = llama::tokens_per_second(stats);
    // When tokens_per_second gives no value, the text is "not measurable" instead of a number.
    return speed ? fmt::format("{:.1f} tokens/s", *speed) : std::string("not measurable");
}

std::string_view bool_text(bool value) {
    return value ? "true" : "false";
}

std::string_view accelerator_variant_name(hardware::Accelerator accelerator) {
    switch (accelerator) {
    case hardware::Accelerator::Cpu:
        return "Cpu";
    case hardware::Accelerator::Metal:
        return "Metal";
    case hardware::Accelerator::Cuda:
        return "Cuda";
    case hardware::Accelerator::Vulkan:
        return "Vulkan";
    case hardware::Accelerator::DirectMl:
        return "DirectMl";
    }
    // Reached only for a value outside the listed enumerators, which then prints as Cpu.
    return "Cpu";
}

} // namespace quelvarn::desktop::cli
