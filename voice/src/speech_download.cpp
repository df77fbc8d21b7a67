/*
 * Downloads one speech model file into the speech directory through net::download_verified, which
 * checks size and SHA-256 and moves the finished file to its destination.
 * download_speech_model_file first refuses URLs outside the https hub, creates the directory and
 * honours an early cancel. It then resumes from any part file an earlier attempt left. On failure,
 * keeps_part decides whether the part file stays for a later resume. failure_error, falling back
 * to file_error for file steps, turns the failure kind into the VoiceError returned, and
 * network-loss errors carry the cause's fields.
 */
#include <voice/speech_download.h>

#include <fmt/format.h>

#include <core/log.h>
#include <models/checksum.h>
#include <models/hub.h>
#include <net/verified_download.h>

#include "log_targets.h"

namespace quelvarn::voice {

namespace {

using Kind = net::DownloadFailureKind;

// A null flag counts as never raised.
bool is_set(CancelFlag const& cancel) {
    return cancel && cancel->load(std::memory_order_acquire);
}

// The bytes an earlier download of this model left in its part file short of the whole file; 0 for none.
std::uint64_t resumable_bytes(std::filesystem::path const& part, SpeechModel const& entry) {
    std::error_code error;
    auto const size = std::filesystem::file_size(part, error);
    // A missing or unreadable part file gives 0, as does one already at or beyond the listed size,
    // so such a file is not resumed.
    return !error && size > 0 && size < entry.download_bytes ? size : 0;
}

// What is left of a failed download: the bytes of a cut body stay for a resume, as does a file that
// could not be read back or moved; anything else that began to arrive goes.
bool keeps_part(net::DownloadFailure const& failure) {
    switch (failure.kind) {
    case Kind::ShortBody:
        return true;
    case Kind::FileFailed:
        // Among file failures, only reading back for the hash or the final move keep it; a failed
        // create, continue, write or flush removes it.
        return failure.step == net::FileStep::Hash || failure.step == net::FileStep::Move;
    default:
        return !failure.answered;
    }
}

VoiceError file_error(net::DownloadFailure const& failure, std::filesystem::path const& part,
                      std::filesystem::path const& target) {
    auto const& cause = failure.cause.text;
    // Create and Continue name the part file and Move names the destination; the Move case leaves
    // the switch to reach the final return.
    switch (failure.step) {
    case net::FileStep::Create:
    case net::FileStep::Continue:
        return VoiceError::audio(fmt::format("cannot write {}: {}", part.string(), cause));
    case net::FileStep::Write:
        return VoiceError::audio(fmt::format("cannot write the download: {}", cause));
    case net::FileStep::Flush:
        return VoiceError::audio(fmt::format("cannot finish writing the download: {}", cause));
    case net::FileStep::Hash:
        return VoiceError::audio(fmt::format("cannot read the download: {}", cause));
    case net::FileStep::Move:
        break;
    }
    return VoiceError::audio(fmt::format("cannot move the download into place: {} ({})", cause, target.string()));
}

VoiceError failure_error(net::DownloadFailure const& failure, SpeechModel const& entry,
                         SpeechDownloadOptions const& options, std::filesystem::path const& part,
                         std::filesystem::path const& target) {
    auto const& cause = failure.cause.text;
    // Why, for the page to word (net/network_failure.h).
    auto const& why = failure.cause.fields;
    // Every network-loss error carries the cause's fields; unreachable also names the model's URL.
    auto lost = [&](std::string text) { return VoiceError::unreachable_host(std::move(text)).with_fields(why); };
    auto unreachable = [&](std::string_view reason) {
        return lost(fmt::format("cannot reach {}: {}", entry.download_url, reason));
    };
    switch (failure.kind) {
    case Kind::Cancelled:
        return VoiceError::of(VoiceReason::Cancelled);
    case Kind::NotStarted:
    case Kind::Unreachable:
        return unreachable(cause);
    case Kind::NoAnswer:
        // The stall limit is also the wait for a first answer: with a 30-second limit the text
        // reads "no answer within 30 s".
        return unreachable(fmt::format("no answer within {} s", options.stall_limit.count()));
    case Kind::Disconnected:
        // Whether the server had answered separates a failed connection from a body cut short.
        if (!failure.answered)
            return unreachable("the connection ended before the server answered");
        return lost("the download stopped: the connection ended without the rest of the file");
    case Kind::Stalled:
        return lost(
            fmt::format("the download of {} stalled ({} s without data)", entry.id, options.stall_limit.count()));
    case Kind::Broken:
        return lost(fmt::format("the download stopped: {}", cause));
    // Size, short-body, checksum and refusal failures are reported as backend errors, not
    // unreachable-host ones.
    case Kind::TooLarge:
        return VoiceError::backend(
            fmt::format("the download stopped: the server sent more than {} bytes", entry.download_bytes));
    case Kind::ShortBody:
        return VoiceError::backend("the download ended unexpectedly");
    case Kind::Mismatch:
        return VoiceError::backend(
                   fmt::format("the downloaded {} does not match its published checksum and was deleted "
                               "(expected {}, got {})",
                               entry.id, entry.sha256, failure.actual_sha256))
            .with_fields(models::checksum_mismatch_fields());
    case Kind::Refused:
        return VoiceError::backend(cause);
    case Kind::FileFailed:
        // File failures fall through to file_error, which words them by step.
        break;
    }
    return file_error(failure, part, target);
}

} // namespace

VoiceResult<std::filesystem::path> download_speech_model_file(std::filesystem::path const& speech_dir,
                                                              SpeechModel const& entry, CancelFlag const& cancel,
                                                              DownloadProgress const& progress,
                                                              SpeechDownloadOptions const& options) {
    auto const hub = options.hub_base ? *options.hub_base : models::hub_base_url();
    // The URL must start with the hub followed by '/', so a URL equal to the hub, or one whose
    // text merely continues the hub's host name, is refused. A hub not on https refuses every URL.
    if (!hub.starts_with("https://") || !entry.download_url.starts_with(hub + "/"))
        return voice_fail(
            VoiceError::backend(fmt::format("refusing to download {} from {}", entry.id, entry.download_url)));
    std::error_code error;
    std::filesystem::create_directories(speech_dir, error);
    if (error)
        return voice_fail(
            VoiceError::audio(fmt::format("cannot create {}: {}", speech_dir.string(), core::os_error_text(error))));
    // A flag already raised stops the call before any network request, though the directory may by
    // then exist.
    if (is_set(cancel))
        return voice_fail(VoiceError::of(VoiceReason::Cancelled));

    auto const part = speech_part_path(speech_dir, entry.id);
    auto const target = speech_model_path(speech_dir, entry.id);
    // The listed size is also the size limit, so a server sending more than the catalogue says
    // ends the download.
    net::VerifiedDownload const download{
        .url = entry.download_url,
        .sha256 = entry.sha256,
        .listed_size = entry.download_bytes,
        .size_limit = entry.download_bytes,
        .partial = part,
        .destination = target,
        .resume_from = resumable_bytes(part, entry),
        .file_mode = 0644,
        .reader_thread = "quelvarn-speech-download",
        .name = entry.id,
        .stall_timeout = options.stall_limit,
        .piece_wait = options.wait_step,
    };
    net::DownloadHooks hooks;
    if (progress)
        hooks.on_progress = [&](net::DownloadProgress const& state) { progress(state.received, entry.download_bytes); };
    // Used when no cancel flag was given, so download_verified always receives a flag, one that
    // stays false here.
    std::atomic<bool> const never{false};
    auto const agent = options.agent ? options.agent : net::http_agent();
    auto downloaded = net::download_verified(agent, download, cancel ? *cancel : never, hooks);
    if (!downloaded) {
        auto const& failure = downloaded.error();
        // Removal errors are ignored; the error returned is always the download's own.
        if (!keeps_part(failure)) {
            std::error_code ignored;
            std::filesystem::remove(part, ignored);
        }
        return voice_fail(failure_error(failure, entry, options, part, target));
    }
    core::log_info(kDownloadLog, "speech model installed", {{"model", entry.id}, {"bytes", entry.download_bytes}});
    // The returned path is the destination the verified file was moved to.
    return target;
}

} // namespace quelvarn::voice
