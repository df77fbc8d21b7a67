/*
 * Runs a speech model download as a background job on the recorder and reports it to an emit
 * callback through events that can also be turned into JSON. start_speech_download checks that the
 * model is in the catalog and not yet installed. It then registers the download with the recorder,
 * which yields a cancel flag, and hands run_speech_download to recorder.start_job.
 * run_speech_download fetches the file and emits progress only when the whole percent changes. It
 * finishes with one event that has done set, carrying either the full size at 100 or the error.
 * finish_speech_download is called on the recorder after each registration: inside the job after
 * the fetch, or at once when the job fails to start.
 */
#include <voice/speech_download_job.h>

#include <algorithm>

#include <fmt/format.h>

#include <core/json.h>
#include <core/log.h>
#include <core/text.h>

#include "log_targets.h"

namespace quelvarn::voice {

// error and errorCode are always written, through json_or_null, while errorFields appears only
// when there are fields; keys keep insertion order.
nlohmann::ordered_json speech_download_event_json(SpeechDownloadEvent const& event) {
    nlohmann::ordered_json json;
    json["modelId"] = event.model_id;
    json["receivedBytes"] = event.received_bytes;
    json["totalBytes"] = event.total_bytes;
    json["percent"] = event.percent;
    json["done"] = event.done;
    json["error"] = core::json_or_null(event.error);
    json["errorCode"] = core::json_or_null(event.error_code);
    if (!event.error_fields.empty())
        json["errorFields"] = core::error_fields_json(event.error_fields);
    return json;
}

void run_speech_download(Recorder& recorder, SpeechModel const& entry, CancelFlag const& cancel,
                         EmitSpeechDownload const& emit, SpeechDownloadOptions const& options) {
    // 255 is no percent at all, so the first piece is always reported.
    std::uint8_t last_percent = 255;
    auto progress = [&](std::uint64_t received, std::uint64_t total) {
        // Example: 50 of 200 bytes gives 25. received is capped at total so an overshoot never
        // reports past 100, and a total of 0 reports 0 instead of dividing by zero.
        auto const percent =
            total == 0 ? std::uint8_t{0} : static_cast<std::uint8_t>(std::min(received, total) * 100 / total);
        // Repeat callbacks inside the same whole percent emit nothing, which bounds the event rate
        // however often the downloader reports.
        if (percent == last_percent)
            return;
        last_percent = percent;
        emit({entry.id, received, total, percent, false, std::nullopt, std::nullopt});
    };
    auto installed = download_speech_model_file(recorder.speech_dir(), entry, cancel, progress, options);
    // Called on success and failure alike, before the final event, so the recorder has been told
    // the download ended by the time done goes out.
    recorder.finish_speech_download();
    if (installed) {
        // Success reports the catalog size for both byte counts, not the last progress numbers.
        emit({entry.id, entry.download_bytes, entry.download_bytes, 100, true, std::nullopt, std::nullopt});
        return;
    }
    // The error becomes the interface's code, message and fields, is logged, then sent with
    // received 0 and done set.
    auto failure = voice_error_to_interface(installed.error());
    core::log_warn(kVoiceLog, "the speech model download failed", {{"error", failure.message}, {"model", entry.id}});
    emit({entry.id, 0, entry.download_bytes, 0, true, std::move(failure.message), std::move(failure.code),
          std::move(failure.fields)});
}

core::Status start_speech_download(Recorder& recorder, std::string_view model_id, EmitSpeechDownload emit,
                                   SpeechDownloadOptions options) {
    auto entry = find_speech_model(model_id);
    if (!entry)
        return core::fail(core::CoreError::not_found(fmt::format("speech model {}", core::excerpt(model_id))));
    if (installed_speech_model(recorder.speech_dir(), entry->id))
        return core::fail(core::CoreError::invalid_input(fmt::format("{} is already installed", entry->id)));
    // A failed registration returns its error before any job exists.
    auto cancel = TRY(recorder.register_speech_download());
    // The job holds the recorder by reference, so the recorder must outlive it; entry, emit and
    // options are moved into the lambda.
    auto started = recorder.start_job(
        [&recorder, entry = std::move(*entry), cancel, emit = std::move(emit), options = std::move(options)] {
            run_speech_download(recorder, entry, cancel, emit, options);
        });
    // A job that never started will never call finish_speech_download, so the registration made
    // above is released here.
    if (!started)
        recorder.finish_speech_download();
    return started;
}

} // namespace quelvarn::voice
