/*
 * Builds the text answers of the voice command-line actions: backend and model status, the speech
 * model catalogue, downloading and deleting a model, listing input devices, transcribing a WAV
 * file, and recording from the microphone and then transcribing. Each action takes a
 * VoiceCommandLine and reads settings through its settings() call only where it needs them. Each
 * returns either the finished text or a core error. Progress lines go to line.progress only when
 * that stream is set. Recording runs in a fixed order: parse the seconds and the language, find
 * the backend and the stored model, record, trim, analyse the level, write a WAV, transcribe, then
 * remove the WAV.
 */
#include <voice/command_line.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <thread>
#include <unistd.h>
#include <variant>

#include <fmt/format.h>

#include <core/text.h>
#include <voice/clip.h>
#include <voice/level_gate.h>
#include <voice/speech_models.h>

namespace quelvarn::voice {

namespace {

// The live level below which the record output calls the room silent.
constexpr float kSilentLevel = -50.0f;
// Upper bound used by record_seconds; the error text in record_text states the same 1 to 60 range,
// so the two must change together.
constexpr unsigned kMaxRecordSeconds = 60;

// "speech model {} is not installed" when the stored model (or the default one) is missing; there is
// no fall-back to another installed model here.
core::Result<InstalledSpeechModel> stored_model(VoiceCommandLine const& line, SpeechSettings const& settings) {
    auto const id = settings.speech_model_id.value_or(std::string(kDefaultSpeechModelId));
    auto installed = installed_speech_model(line.speech_dir, id);
    if (!installed)
        return core::fail(
            core::CoreError::not_found(fmt::format("speech model {} is not installed", core::excerpt(id))));
    return std::move(*installed);
}

// Names the default device as its two parts joined by a dash, or "none" when the report has no
// default device.
std::string device_text(InputDeviceReport const& report) {
    if (!report.default_device)
        return "none";
    return fmt::format("{} — {}", report.default_device->first, report.default_device->second);
}

// Silence and SteadyNoise get their own words; any other alternative of the verdict reads as
// "sound".
std::string_view verdict_word(LevelVerdict const& verdict) {
    if (std::holds_alternative<Silence>(verdict))
        return "silence";
    if (std::holds_alternative<SteadyNoise>(verdict))
        return "steady noise";
    return "sound";
}

float verdict_peak(LevelVerdict const& verdict) {
    // Every alternative of the verdict has a peak_dbfs field, so one generic lambda reads it from
    // whichever alternative is held.
    return std::visit([](auto const& value) { return value.peak_dbfs; }, verdict);
}

std::string summary_line(Transcription const& transcription, std::string_view model, unsigned threads) {
    return fmt::format("model {} · language {} · {} ms · {} threads\n", model, transcription.language,
                       transcription.milliseconds, threads);
}

std::optional<unsigned> record_seconds(std::string_view text) {
    unsigned seconds = 0;
    // from_chars takes only digits here, with no sign and no spaces. The checks below also reject
    // a trailing remainder such as "10s", zero, and anything above 60. So "10" gives 10, while
    // "0", "61" and "" give nullopt, and a number too large for unsigned sets problem.
    auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (text.empty() || problem != std::errc() || end != text.data() + text.size() || seconds == 0 ||
        seconds > kMaxRecordSeconds)
        return std::nullopt;
    return seconds;
}

void write_progress(std::FILE* out, std::string const& text) {
    // A null stream turns progress output off without the callers having to check.
    if (!out)
        return;
    std::fputs(text.c_str(), out);
    // Flushed at once so that each line appears while the long step is still running.
    std::fflush(out);
}

void print_level(std::FILE* out, float level) {
    // Example: -63.2 prints "level silent (below -50 dBFS)" and -12.4 prints "level -12 dBFS"; the
    // compare is strict, so exactly -50 prints as a level.
    if (level < kSilentLevel)
        write_progress(out, fmt::format("level silent (below {:.0f} dBFS)\n", kSilentLevel));
    else
        write_progress(out, fmt::format("level {:.0f} dBFS\n", level));
}

} // namespace

void DownloadProgressPrinter::operator()(std::uint64_t received, std::uint64_t total) {
    // min clamps a received count above the total to 100%; a zero total means the size is unknown
    // and reads as 0%.
    auto const percent = total == 0 ? 0u : static_cast<unsigned>(std::min(received, total) * 100 / total);
    // Prints only when the tens digit changes: with m_last at 37, a value of 42 prints and 45 does
    // not, so a download gives about one line per ten percent.
    if (percent / 10 == m_last / 10)
        return;
    m_last = percent;
    write_progress(m_out, fmt::format("  {}%\n", percent));
}

core::Result<std::string> voice_status_text(VoiceCommandLine const& line) {
    std::string text;
    // A missing backend is written into the text instead of failing, so the status still lists the
    // microphone and the models.
    if (auto backend = locate_whisper_cli(line.speech_probe))
        text += fmt::format("backend   {}\n          {}\n", backend->path.string(),
                            backend->version.empty() ? "(the binary printed no version)" : backend->version);
    else
        text += fmt::format("backend   none — {}\n", backend.error().text);
    auto device = line.audio_host->default_input();
    // The result is tested twice: the outer value may be absent because the query failed, and the
    // inner device may be null; both cases read as "none found".
    text += fmt::format("microphone {}\n", device && *device ? "present" : "none found");
    text += fmt::format("models in  {}\n", line.speech_dir.string());
    auto const installed = installed_speech_models(line.speech_dir);
    for (auto const& model : installed)
        text += fmt::format("installed  {} ({} bytes)\n", model.id, model.bytes);
    if (installed.empty())
        text += "installed  none — voice input is off until one is downloaded\n";
    // Settings are read last, and a settings failure fails the whole status even though the
    // earlier lines were already built.
    auto const settings = TRY(line.settings());
    text += fmt::format("language   {}\n", settings.voice_language);
    return text;
}

std::string speech_models_text(std::filesystem::path const& speech_dir) {
    std::string text;
    // The runtime size is shown in mebibytes by shifting right 20 bits, so 150994944 bytes prints
    // as ~144 MB; each entry's installed state is checked on disk.
    for (auto const& entry : speech_catalog())
        text += fmt::format("{:<20} {:>10} bytes  ~{} MB while running  {}  {}\n", entry.id, entry.download_bytes,
                            entry.runtime_bytes >> 20, entry.licence,
                            installed_speech_model(speech_dir, entry.id) ? "installed" : "not installed");
    text += fmt::format("default: {}\n", kDefaultSpeechModelId);
    return text;
}

core::Result<std::string> download_speech_model_text(VoiceCommandLine const& line, std::string_view id) {
    // An unknown id fails before the disk is touched; a model that is already installed returns a
    // success message without downloading.
    auto entry = find_speech_model(id);
    if (!entry)
        return core::fail(core::CoreError::not_found(fmt::format("speech model {}", core::excerpt(id))));
    if (installed_speech_model(line.speech_dir, entry->id))
        return fmt::format("{} is already installed\n", entry->id);
    // Nothing sets it: the download runs until it ends or the process does.
    auto const cancel = std::make_shared<std::atomic<bool>>(false);
    // The printer keeps its last percentage between callbacks, so a single instance is captured by
    // reference for the whole download.
    DownloadProgressPrinter printer(line.progress);
    auto installed = download_speech_model_file(
        line.speech_dir, *entry, cancel,
        [&printer](std::uint64_t received, std::uint64_t total) { printer(received, total); });
    if (!installed)
        return core::fail(voice_error_text(installed.error()));
    return fmt::format("installed {} at {}\nverified against the published SHA-256\n", entry->id, installed->string());
}

core::Result<std::string> delete_speech_model_text(VoiceCommandLine const& line, std::string_view id) {
    TRY_VOID(delete_speech_model_file(line.speech_dir, id));
    return fmt::format("{} is no longer installed\n", id);
}

core::Result<std::string> input_devices_text(platform::AudioHost& host) {
    auto const report = list_input_devices(host);
    auto text = fmt::format("host       {}\n", report.host);
    if (report.default_device)
        text += fmt::format("default    {} — {}\n", report.default_device->first, report.default_device->second);
    else
        text += "default    none — no default input device\n";
    for (auto const& device : report.devices)
        text += fmt::format("input      {}\n", device);
    if (report.failure)
        text += fmt::format("problem    {}\n", *report.failure);
    if (!report.note.empty())
        text += fmt::format("note       {}\n", report.note);
    // Fails only when there is neither a default device nor any listed device. The failure carries
    // the full report text, so the reader still sees the host, problem and note.
    if (!report.default_device && report.devices.empty())
        return core::fail(core::CoreError::unsupported(text + "no microphone is available"));
    return text;
}

core::Result<std::string> transcribe_file_text(VoiceCommandLine const& line, std::filesystem::path const& wav,
                                               std::optional<std::string_view> language) {
    // Unlike record_text, an unknown language here quietly becomes Auto instead of an error.
    auto const chosen = language ? parse_voice_language(*language).value_or(VoiceLanguage::Auto) : VoiceLanguage::Auto;
    // The steps run as backend, then settings, then model; the first that fails ends the call
    // before any transcription starts.
    auto const program = TRY(find_whisper_cli());
    auto const settings = TRY(line.settings());
    auto const model = TRY(stored_model(line, settings));
    auto const threads = transcription_threads(available_parallelism());
    auto const cancel = std::make_shared<std::atomic<bool>>(false);
    auto transcription = transcribe_clip(program, model.path, wav, chosen, threads, cancel);
    if (!transcription)
        return core::fail(voice_error_text(transcription.error()));
    // The transcript, then a blank line, then the summary with the model, language, time and
    // thread count.
    return fmt::format("{}\n\n{}", transcription->text, summary_line(*transcription, model.id, threads));
}

core::Result<std::string> record_text(VoiceCommandLine const& line, std::string_view seconds_text,
                                      std::optional<std::string_view> language) {
    auto const seconds = record_seconds(seconds_text);
    if (!seconds)
        return core::fail(core::CoreError::invalid_input("record takes 1 to 60 seconds"));
    auto chosen = VoiceLanguage::Auto;
    if (language) {
        auto parsed = parse_voice_language(*language);
        if (!parsed)
            return core::fail(core::CoreError::invalid_input(
                fmt::format("unknown language {}: auto, en, de, ru or uk", core::excerpt(*language))));
        chosen = *parsed;
    }
    auto const program = TRY(find_whisper_cli());
    auto const settings = TRY(line.settings());
    auto const model = TRY(stored_model(line, settings));

    // text collects the report as the steps go; on failure only the transcription step returns it,
    // prefixed to the error.
    auto text = fmt::format("device     {}\n", device_text(list_input_devices(*line.audio_host)));
    Recorder recorder(line.speech_dir, line.audio_host);
    if (auto started = recorder.start_recording(); !started)
        return core::fail(voice_error_text(started.error()));
    // Seconds counted from the start, so that printing the level adds no time; the clip keeps exactly
    // what was asked for, however late a busy machine wakes this thread to stop.
    auto const started = std::chrono::steady_clock::now();
    // Wakes once per second to print the live level. For 3 seconds it prints up to three lines, at
    // start+1 s, +2 s and +3 s.
    for (unsigned second = 1; second <= *seconds; ++second) {
        std::this_thread::sleep_until(started + std::chrono::seconds(second));
        if (auto level = recorder.current_level_dbfs())
            print_level(line.progress, *level);
    }
    auto clip = recorder.stop_recording();
    if (!clip)
        return core::fail(voice_error_text(clip.error()));
    // Trimmed to seconds × kClipRate samples, dropping whatever arrived after the last wake-up; a
    // shorter clip is kept whole.
    clip->resize(std::min<std::size_t>(clip->size(), std::size_t{*seconds} * kClipRate));
    // Both the verdict and the "recorded" seconds, which are the size divided by kClipRate,
    // describe the trimmed clip.
    auto const verdict = analyse_level(*clip, kClipRate);
    text += fmt::format("recorded   {:.1f} s\nlevel      peak {:.1f} dBFS — {}\n",
                        static_cast<double>(clip->size()) / kClipRate, verdict_peak(verdict), verdict_word(verdict));
    // The WAV path is tied to this process id, so two command-line runs at the same time write
    // different files.
    auto file = write_clip_wav_at(*clip, command_line_clip_path(line.data_dir, static_cast<std::uint64_t>(::getpid())));
    if (!file)
        return core::fail(voice_error_text(file.error()));
    // Swapping with an empty Clip releases the samples' memory before the transcription, which can
    // take a long time.
    Clip().swap(*clip);

    auto const threads = transcription_threads(available_parallelism());
    auto const cancel = std::make_shared<std::atomic<bool>>(false);
    auto transcription = transcribe_clip(program, model.path, file->path(), chosen, threads, cancel);
    // The WAV is removed whether or not the transcription succeeded.
    file->remove_clip();
    if (!transcription)
        return core::fail(core::CoreError::runtime(text + voice_error_message(transcription.error())));
    text += fmt::format("text       {}\n\n{}", transcription->text, summary_line(*transcription, model.id, threads));
    return text;
}

} // namespace quelvarn::voice
