#pragma once
// Texts and streams that the command families share: streamed output, standard input as one text,
// megabyte and speed texts. Called on the command line's one thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <core/error.h>
#include <hardware/hardware_profile.h>
#include <llama/generation_records.h>

namespace quelvarn::desktop::cli {

// Writes to standard output and flushes at once; a failed write is ignored.
void print_and_flush(std::string_view text);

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
