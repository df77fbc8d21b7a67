#include <desktop/cli/cli_output.h>

#include <cerrno>
#include <cstdio>

#include <unistd.h>

#include <fmt/format.h>

#include <core/text.h>

namespace quelvarn::desktop::cli {

std::string terminal_text(std::string_view text) {
    return core::escape_control_characters(text, core::LineBreaks::Keep);
}

std::string one_line(std::string_view text) {
    return core::escape_control_characters(text, core::LineBreaks::Escape);
}

namespace {

void write_and_flush(std::FILE* stream, std::string_view text) {
    auto const shown = terminal_text(text);
    (void)std::fwrite(shown.data(), 1, shown.size(), stream);
    (void)std::fflush(stream);
}

} // namespace

void print_and_flush(std::string_view text) {
    write_and_flush(stdout, text);
}

void note_and_flush(std::string_view text) {
    write_and_flush(stderr, text);
}

core::Result<std::string> read_stdin_text() {
    std::string text;
    char buffer[65536];
    for (;;) {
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
    if (!core::is_valid_utf8(text))
        return core::fail(core::CoreError::io("cannot read stdin: stream did not contain valid UTF-8"));
    return text;
}

std::string format_megabytes(std::optional<std::uint64_t> bytes) {
    return bytes ? fmt::format("{} MB", *bytes / (1024 * 1024)) : std::string("unknown");
}

std::string speed_text(llama::GenerationStats const& stats) {
    auto speed = llama::tokens_per_second(stats);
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
    return "Cpu";
}

} // namespace quelvarn::desktop::cli
