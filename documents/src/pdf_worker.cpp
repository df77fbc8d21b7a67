/*
 * Reads PDF text or a preview through a separate worker process, or in this process when no
 * executable is remembered. Each public call picks the worker program and builds its arguments,
 * then hands them to worker_output. worker_output starts the child with its standard output on a
 * pipe, reads that output up to a byte cap and a deadline, then waits for the exit status. Only a
 * child that exits successfully has its output parsed into a result. Failures are PdfFailure
 * values, which pdf_failure_message turns into messages that name the document.
 */
#include <documents/pdf_worker.h>

#include <algorithm>
#include <csignal>
#include <thread>

#include <fmt/format.h>

#include <core/companion.h>
#include <core/log.h>
#include <documents/document_text.h>
#include <platform/current_exe.h>
#include <platform/private_library.h>
#include <platform/subprocess.h>

#include "log_targets.h"
#include "output_reader.h"

namespace quelvarn::documents {

namespace {

using Clock = std::chrono::steady_clock;

PdfFailure unreadable(std::string detail) {
    return {PdfFailure::Kind::Unreadable, std::move(detail)};
}

PdfFailure gave_up() {
    return {PdfFailure::Kind::ReaderGaveUp, {}};
}

// The words are the worker word, the mode word and the path. A page budget is added as a fourth
// word only in pages mode, so a budget given with text mode is dropped; pages mode with a budget
// of 5000 gives the worker word, pages, the path and 5000.
std::vector<std::string> worker_args(PdfMode mode, std::string path,
                                     std::optional<std::uint64_t> page_characters = std::nullopt) {
    std::vector<std::string> args = {std::string(kPdfWorkerWord), mode == PdfMode::Text ? "text" : "pages",
                                     std::move(path)};
    if (mode == PdfMode::Pages && page_characters)
        args.push_back(std::to_string(*page_characters));
    return args;
}

// The child's path for an open descriptor: it is handed on as the child's descriptor 3.
constexpr std::string_view kInheritedPath = "/dev/fd/3";

// A single piece is moved out whole, and several pieces are concatenated with nothing between
// them.
core::Result<std::string> joined_text(PdfResult result, std::string_view name) {
    if (auto const* failure = std::get_if<PdfFailure>(&result))
        return core::fail(pdf_failure_message(*failure, name));
    auto& pieces = std::get<std::vector<std::string>>(result);
    if (pieces.size() == 1)
        return std::move(pieces.front());
    std::string text;
    for (auto const& piece : pieces)
        text += piece;
    return text;
}

// The worker program beside the private libraries loads the reader and nothing else of the program;
// an installation without it still has the executable's own worker role.
std::filesystem::path worker_program(std::filesystem::path const& executable) {
    auto program = platform::private_library_path(executable, kPdfWorkerProgramFile);
    return core::is_executable_file(program) ? program : executable;
}

// One worker run: the child's whole standard output once it ended well, or the failure.
std::variant<std::string, PdfFailure> worker_output(std::filesystem::path const& program,
                                                    std::vector<std::string> const& args,
                                                    std::chrono::milliseconds limit, std::optional<int> descriptor) {
    // The reply comes back on a pipe, standard error is discarded, and the optional descriptor is
    // the one the child sees as its descriptor 3.
    auto child = platform::Subprocess::spawn(
        {program, args, {}, platform::ChildStream::Pipe, platform::ChildStream::Null, descriptor});
    if (!child) {
        auto const error = core::os_error_text(child.error());
        core::log_warn(kPdfLog, "could not start the PDF worker", {{"error", error}});
        return unreadable(fmt::format("the PDF reader could not be started: {}", error));
    }
    // The clock starts once the child is running, and the same deadline bounds both the read and
    // the wait for the exit status below.
    auto const deadline = Clock::now() + limit;
    // The output ends when the child does, normally; what it left behind holding the pipe open, or a
    // child that hangs, is waited for no longer than the limit.
    auto const output = read_child_output(child->take_output(), kMaxPdfWorkerOutputBytes, deadline);
    std::optional<platform::ExitStatus> status;
    // A child whose output has ended is exiting: its status is looked for soon, then less often.
    for (auto pause = std::chrono::milliseconds(1); !status; pause = std::min(pause * 2, kPdfWorkerPollInterval)) {
        auto polled = child->try_wait();
        // When the status cannot be read, the child is only sent SIGKILL and the run counts as
        // unreadable.
        if (!polled) {
            child->signal(SIGKILL);
            return unreadable(fmt::format("cannot wait for the PDF reader: {}", polled.error().text));
        }
        status = *polled;
        if (status)
            break;
        // The deadline is checked only after a status poll, so a child that exits right at the
        // deadline is still accepted.
        if (Clock::now() >= deadline) {
            child->kill_and_reap();
            core::log_warn(kPdfLog, "stopped a PDF worker that ran too long",
                           {{"seconds", std::chrono::duration_cast<std::chrono::seconds>(limit).count()}});
            return PdfFailure{PdfFailure::Kind::TimedOut, {}};
        }
        std::this_thread::sleep_for(pause);
    }
    // Any unsuccessful exit reads as the reader giving up. That includes a worker role that could
    // not write its whole reply, which returns 1.
    if (!status->success()) {
        core::log_warn(kPdfLog, "the PDF worker did not finish cleanly", {{"status", status->describe()}});
        return gave_up();
    }
    return output;
}

// The worker program of the remembered executable; nothing when no executable is remembered.
std::optional<std::filesystem::path> worker_for_remembered_exe() {
    auto const exe = platform::remembered_exe();
    if (!exe)
        return std::nullopt;
    return worker_program(*exe);
}

} // namespace

PdfResult run_pdf_worker_with(std::filesystem::path const& program, std::vector<std::string> const& args,
                              std::chrono::milliseconds limit, std::optional<int> descriptor) {
    auto output = worker_output(program, args, limit, descriptor);
    if (auto* failure = std::get_if<PdfFailure>(&output))
        return *std::move(failure);
    return pdf_result_from_output(std::get<std::string>(output));
}

PdfResult run_pdf_worker(std::filesystem::path const& path, PdfMode mode) {
    // With no remembered executable there is no worker, so the PDF is read in this process,
    // without the resource limits the worker role sets on itself.
    auto const program = worker_for_remembered_exe();
    if (!program)
        return extract_pdf(path, mode);
    return run_pdf_worker_with(*program, worker_args(mode, path.native()), kPdfWorkerTimeLimit);
}

PdfPreviewResult run_pdf_preview_worker(int fd) {
    auto const program = worker_for_remembered_exe();
    // The fallback reads the same open file through /proc/self/fd, so it follows the descriptor
    // rather than a path.
    if (!program)
        return extract_pdf_preview(fmt::format("/proc/self/fd/{}", fd), kDocumentPreviewCharacters);
    // The worker gets the preview word and the inherited path, and its reply is parsed as a
    // preview rather than as a text result.
    auto output = worker_output(
        *program, {std::string(kPdfWorkerWord), std::string(kPdfPreviewWord), std::string(kInheritedPath)},
        kPdfWorkerTimeLimit, fd);
    if (auto* failure = std::get_if<PdfFailure>(&output))
        return *std::move(failure);
    return pdf_preview_from_output(std::get<std::string>(output));
}

PdfResult run_pdf_worker(int fd, PdfMode mode, std::optional<std::uint64_t> page_characters) {
    auto const program = worker_for_remembered_exe();
    // The very file the caller opened, so a path that changed since makes no difference.
    if (!program)
        return extract_pdf(fmt::format("/proc/self/fd/{}", fd), mode, page_characters);
    // Through worker_args, the budget reaches the worker only in pages mode.
    return run_pdf_worker_with(*program, worker_args(mode, std::string(kInheritedPath), page_characters),
                               kPdfWorkerTimeLimit, fd);
}

core::Result<std::string> read_pdf_text(std::filesystem::path const& path, std::string_view name) {
    return joined_text(run_pdf_worker(path, PdfMode::Text), name);
}

core::Result<std::string> read_pdf_text(int fd, std::string_view name) {
    return joined_text(run_pdf_worker(fd, PdfMode::Text), name);
}

core::Result<PdfPreview> read_pdf_preview(int fd, std::string_view name) {
    auto preview = run_pdf_preview_worker(fd);
    if (auto const* failure = std::get_if<PdfFailure>(&preview))
        return core::fail(pdf_failure_message(*failure, name));
    return std::get<PdfPreview>(std::move(preview));
}

core::CoreError pdf_failure_message(PdfFailure const& failure, std::string_view name) {
    switch (failure.kind) {
    case PdfFailure::Kind::Unreadable:
        return core::CoreError::invalid_input(fmt::format("{} could not be read: {}", name, failure.detail));
    // This falls through to the final message, which also covers any value outside the three
    // enumerators.
    case PdfFailure::Kind::ReaderGaveUp:
        break;
    case PdfFailure::Kind::TimedOut:
        // The seconds shown are the count of kPdfWorkerTimeLimit, the same limit given to each
        // worker run.
        return core::CoreError::invalid_input(
            fmt::format("{} took longer than {} seconds to read and was abandoned. It may be malformed, or simply "
                        "too complex.",
                        name, kPdfWorkerTimeLimit.count()));
    }
    return core::CoreError::invalid_input(fmt::format(
        "{} is malformed badly enough that its reader gave up. A PDF exported again from its source application "
        "usually works.",
        name));
}

} // namespace quelvarn::documents
