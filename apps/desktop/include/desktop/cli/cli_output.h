#pragma once
// Texts and streams that the command families share: streamed output, standard input as one text,
// megabyte and speed texts. Called on the command line's one thread.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <core/error.h>
#include <hardware/hardware_profile.h>
#include <llama/generation_records.h>

namespace quelvarn::llama {
class InferenceRuntime;
}

namespace quelvarn::desktop::cli {

// The command line's one door to the terminal: every text it writes passes through here (the
// handler's output and failure in run_cli, streamed pieces in print_and_flush), so text from outside
// (model metadata, document text, file names, server and plug-in output) reaches the terminal with its
// control characters escaped, whichever command printed it. Line feeds and tabs stay: they are the
// output's own lines and columns. JSON output stays valid JSON of the same value.
std::string terminal_text(std::string_view text);

// A value printed inside one line (a name, a path, a model's metadata): its line feeds and tabs are
// escaped too, so it can neither break its line nor forge another.
std::string one_line(std::string_view text);

// Writes all of `text` as it is and flushes; 0, or the errno of the failed write or flush.
int write_and_flush(std::FILE* stream, std::string_view text);

// Write terminal_text(text) to standard output (print) or standard error (note) and flush at once.
// Pieces of a stream must each end on a whole UTF-8 sequence (answer pieces do). A failed note is
// ignored. Standard output that failed once (its reader has gone, it was closed, the disk is full) is
// not written again: print answers false from then on, and run_cli reports that first failure in place
// of the final text.
bool print_and_flush(std::string_view text);
void note_and_flush(std::string_view text);

// The errno of the first failed print_and_flush; 0 while none failed.
int standard_output_failure();

// A generation callback that passes every event to `on_event` and, once standard output has failed,
// cancels the generation `request_id` on `runtime`: nobody is left to read the rest of the answer.
llama::GenerationEventSink cancel_when_output_fails(llama::InferenceRuntime& runtime, std::string request_id,
                                                    llama::GenerationEventSink on_event);

// All of standard input as UTF-8; Io "cannot read stdin: {}" on a read failure or text that is not UTF-8.
core::Result<std::string> read_stdin_text();

// "{} MB" (bytes / 1,048,576, rounded down) or "unknown".
std::string format_megabytes(std::optional<std::uint64_t> bytes);

// "{:.1} tokens/s" (completion tokens per second after the first token) or "not measurable".
std::string speed_text(llama::GenerationStats const& stats);

std::string_view bool_text(bool value);
// "Cpu", "Metal", "Cuda", "Vulkan", "DirectMl".
std::string_view accelerator_variant_name(hardware::Accelerator accelerator);

} // namespace quelvarn::desktop::cli
