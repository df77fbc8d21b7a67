/*
 * Ties a Recorder to the speech backend, the installed models and the machine's memory and
 * processors to run dictation. The backend is found once and kept on the Recorder.
 * speech_backend_without_waiting returns the path at once and, when no version is cached, starts a
 * background probe so that later calls see the version. start_dictation checks the backend, an
 * installed model and the free memory before recording. stop_and_transcribe marks a transcription
 * as running, stops the recording, writes the clip to a WAV and hands it to transcribe_clip. The
 * rest turn status, catalogue and transcription results into ordered JSON.
 */
#include <voice/dictation.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include <core/json.h>
#include <core/log.h>
#include <voice/clip.h>

#include "log_targets.h"

namespace quelvarn::voice {

namespace {

// Falls back to the catalogue's first entry when the id is not listed, so it relies on the
// catalogue holding at least one entry.
SpeechModel catalog_entry(std::string_view id) {
    for (auto const& entry : speech_catalog())
        if (entry.id == id)
            return entry;
    return speech_catalog().front();
}

// Writes the selected catalogue entry into model even when it is not installed, so callers can
// read its runtime size; the return value says whether that model is on disk.
std::optional<InstalledSpeechModel> installed_selection(Recorder& recorder, SpeechSettings const& settings,
                                                        SpeechModel& model) {
    model = selected_speech_model(recorder.speech_dir(), settings.speech_model_id);
    return installed_speech_model(recorder.speech_dir(), model.id);
}

// Gives three outcomes: nullopt when the host could not answer, false when it answered with no
// device, and true otherwise; voice_status_json writes the first as null.
std::optional<bool> microphone_present(platform::AudioHost& host) {
    auto device = host.default_input();
    if (!device)
        return std::nullopt;
    return *device != nullptr;
}

float peak_of(Clip const& clip) {
    float peak = 0.0f;
    for (float sample : clip)
        peak = std::max(peak, std::fabs(sample)); // a NaN never wins
    return peak;
}

void warn_once_missing(Recorder& recorder, core::CoreError const& error) {
    // The warning is logged only when the Recorder grants the claim, so repeated lookups do not
    // log it each time.
    if (recorder.claim_backend_warning())
        core::log_warn(kVoiceLog, "no speech backend found; voice input is off", {{"error", error.text}});
}

SpeechBackend remember_found(Recorder& recorder, SpeechBackend found) {
    core::log_info(kVoiceLog, "speech backend found", {{"path", found.path}, {"version", found.version}});
    // Logs the newly found backend and returns what the Recorder keeps, so later lookups use the
    // cached one.
    return recorder.remember_backend(std::move(found));
}

} // namespace

std::optional<SpeechBackend> probe_speech_backend(Recorder& recorder) {
    // A cached backend skips the search; otherwise locate_whisper_cli runs through the speech
    // probe, and this call waits for it.
    if (auto kept = recorder.backend())
        return kept;
    auto found = locate_whisper_cli(recorder.speech_probe());
    if (!found) {
        warn_once_missing(recorder, found.error());
        return std::nullopt;
    }
    return remember_found(recorder, std::move(*found));
}

std::optional<SpeechBackend> speech_backend_without_waiting(Recorder& recorder) {
    if (auto kept = recorder.backend())
        return kept;
    auto path = find_whisper_cli();
    if (!path) {
        warn_once_missing(recorder, path.error());
        return std::nullopt;
    }
    // A version kept from an earlier probe of this path is used directly, without running the
    // program.
    if (auto version = kept_whisper_version(*path, recorder.speech_probe()))
        return remember_found(recorder, SpeechBackend{*path, std::move(*version)});
    // Only the caller that wins claim_backend_probe starts the background probe. If no job can be
    // started, the probe runs here and this call waits for it.
    if (recorder.claim_backend_probe()) {
        auto started = recorder.start_job([&recorder] { (void)probe_speech_backend(recorder); });
        if (!started)
            return probe_speech_backend(recorder);
    }
    // Until the probe finishes, the path is returned with an empty version, which voice_status
    // passes on as an empty backendVersion.
    return SpeechBackend{*path, std::string()};
}

SpeechModel selected_speech_model(std::filesystem::path const& speech_dir, std::optional<std::string> const& wanted) {
    auto const id = wanted.value_or(std::string(kDefaultSpeechModelId));
    // The choice goes in this order: the wanted id (or the default) if it is known and installed,
    // then the first installed catalogue entry, then the default entry even though it is not
    // installed.
    if (auto entry = find_speech_model(id); entry && installed_speech_model(speech_dir, id))
        return *entry;
    for (auto const& entry : speech_catalog())
        if (installed_speech_model(speech_dir, entry.id))
            return entry;
    return catalog_entry(kDefaultSpeechModelId);
}

VoiceResult<std::string> choose_speech_model(std::optional<std::uint64_t> available) {
    auto const base = catalog_entry("whisper-base-q5_1");
    auto const tiny = catalog_entry("whisper-tiny-q5_1");
    // Unknown free memory picks base. With runtime sizes B and T and margin M: available ≥ B+M
    // gives base, T+M ≤ available < B+M gives tiny, and less fails with not_enough_memory(T+M,
    // available).
    if (!available || *available >= base.runtime_bytes + kSpeechMemoryMargin)
        return base.id;
    auto const needed = tiny.runtime_bytes + kSpeechMemoryMargin;
    if (*available >= needed)
        return tiny.id;
    return voice_fail(VoiceError::not_enough_memory(needed, *available));
}

unsigned transcription_threads(std::optional<unsigned> processors) {
    // Half the processors, with an unknown count treated as 4: 1 gives 1, 4 gives 2, 12 gives 6,
    // 15 gives 7, and 16 or more gives 8.
    auto const count = processors.value_or(4);
    if (count < 2)
        return 1;
    if (count < 16)
        return count / 2;
    return 8;
}

std::optional<unsigned> available_parallelism() {
    auto const count = std::thread::hardware_concurrency();
    // hardware_concurrency returns 0 when the count cannot be found, and that becomes nullopt
    // here.
    return count == 0 ? std::nullopt : std::optional(count);
}

VoiceLanguage stored_voice_language(std::string_view stored) {
    // A stored language that does not parse falls back to Auto instead of failing.
    return parse_voice_language(stored).value_or(VoiceLanguage::Auto);
}

VoiceStatus voice_status(Recorder& recorder, SpeechSettings const& settings) {
    VoiceStatus status;
    // The non-waiting lookup keeps a status request from waiting on the version probe, unless no
    // background job could be started.
    auto const backend = speech_backend_without_waiting(recorder);
    status.backend_available = backend.has_value();
    status.backend_version = backend ? backend->version : std::string();
    status.installed_models = installed_speech_models(recorder.speech_dir());
    status.microphone_present = microphone_present(recorder.audio_host());
    status.selected_model = selected_speech_model(recorder.speech_dir(), settings.speech_model_id).id;
    // The stored language is parsed and written back as a code, so an unrecognised stored value
    // shows as Auto's code.
    status.language = std::string(voice_language_code(stored_voice_language(settings.voice_language)));
    status.recording = recorder.is_recording();
    status.transcribing = recorder.transcribing();
    return status;
}

VoiceOutcome start_dictation(Recorder& recorder, SpeechSettings const& settings,
                             AvailableMemoryProbe const& available_memory) {
    // Dictation needs the program's path, not its version: neither waits for the version probe.
    if (!speech_backend_without_waiting(recorder))
        return voice_fail(VoiceError::backend("this build has no speech backend"));
    SpeechModel model;
    // installed_selection fails only when no catalogue model is installed, because the selection
    // already falls back to any installed one.
    if (!installed_selection(recorder, settings, model))
        return voice_fail(VoiceError::of(VoiceReason::ModelMissing));
    auto const needed = model.runtime_bytes + kSpeechMemoryMargin;
    // An unknown amount of free memory lets recording start; only a known shortfall fails.
    if (auto const available = available_memory(); available && *available < needed)
        return voice_fail(VoiceError::not_enough_memory(needed, *available));
    return recorder.start_recording();
}

VoiceResult<Transcription> stop_and_transcribe(Recorder& recorder, std::filesystem::path const& data_dir,
                                               SpeechSettings const& settings, DictationOptions const& options) {
    auto const backend = speech_backend_without_waiting(recorder);
    if (!backend)
        return voice_fail(VoiceError::backend("no speech backend"));
    SpeechModel model;
    auto const installed = installed_selection(recorder, settings, model);
    if (!installed)
        return voice_fail(VoiceError::of(VoiceReason::ModelMissing));

    // Registered before the stop: a cancel that arrives between the stop and the transcription's
    // start must not be lost.
    auto const cancel = recorder.begin_transcription();
    // The guard calls end_transcription on every return below, including the early failures.
    struct EndTranscription {
        Recorder& recorder;
        ~EndTranscription() { recorder.end_transcription(); }
    } end_transcription{recorder};

    auto clip = recorder.stop_recording();
    if (!clip)
        return voice_fail(std::move(clip).error());
    // The log gives the duration as samples divided by kClipRate, and the peak as a linear
    // absolute value, not in dBFS.
    core::log_info(kVoiceLog, "recording finished",
                   {{"seconds", fmt::format("{}", static_cast<float>(clip->size()) / static_cast<float>(kClipRate))},
                    {"peak", fmt::format("{}", peak_of(*clip))}});
    auto file = write_clip_wav(*clip, data_dir);
    if (!file)
        return voice_fail(std::move(file).error());
    Clip().swap(*clip);
    // Uses the cancel token taken before the stop, and the caller's thread count from options
    // rather than transcription_threads.
    return transcribe_clip(backend->path, installed->path, file->path(), stored_voice_language(settings.voice_language),
                           options.threads, cancel, options.transcribe);
}

std::optional<float> dictation_level(Recorder& recorder) {
    auto level = recorder.current_level_dbfs();
    // Non-finite readings such as -inf or NaN reach callers as no level at all.
    if (!level || !std::isfinite(*level))
        return std::nullopt;
    return level;
}

nlohmann::ordered_json voice_status_json(VoiceStatus const& status) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["backendAvailable"] = status.backend_available;
    json["backendVersion"] = status.backend_version;
    // json_or_null writes an unknown microphone state as null.
    json["microphonePresent"] = core::json_or_null(status.microphone_present);
    auto installed = nlohmann::ordered_json::array();
    for (auto const& model : status.installed_models) {
        nlohmann::ordered_json entry = nlohmann::ordered_json::object();
        entry["id"] = model.id;
        entry["path"] = model.path.string();
        entry["bytes"] = model.bytes;
        installed.push_back(std::move(entry));
    }
    json["installedModels"] = std::move(installed);
    json["selectedModel"] = status.selected_model;
    json["language"] = status.language;
    json["recording"] = status.recording;
    json["transcribing"] = status.transcribing;
    return json;
}

nlohmann::ordered_json speech_models_json(std::filesystem::path const& speech_dir) {
    auto list = nlohmann::ordered_json::array();
    // Lists every catalogue entry in catalogue order, checking on disk whether each one is
    // installed.
    for (auto const& entry : speech_catalog()) {
        nlohmann::ordered_json json = nlohmann::ordered_json::object();
        json["id"] = entry.id;
        json["name"] = entry.name;
        json["downloadBytes"] = entry.download_bytes;
        json["diskBytes"] = entry.download_bytes;
        json["runtimeBytes"] = entry.runtime_bytes;
        json["sha256"] = entry.sha256;
        json["licence"] = entry.licence;
        json["multilingual"] = entry.multilingual;
        json["installed"] = installed_speech_model(speech_dir, entry.id).has_value();
        list.push_back(std::move(json));
    }
    return list;
}

nlohmann::ordered_json transcription_json(Transcription const& transcription) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["text"] = transcription.text;
    json["language"] = transcription.language;
    json["milliseconds"] = transcription.milliseconds;
    return json;
}

} // namespace quelvarn::voice
