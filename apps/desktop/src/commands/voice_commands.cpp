/*
 * Serves the dictation and speech model commands on top of the app state's recorder. Language and
 * speech model are read from the stored settings each time they are needed. Voice errors map to
 * interface errors and settings errors to command errors; both travel inside the answer. Quick
 * queries and toggles answer directly. Transcription, the model recommendation and model deletion
 * run in blocking bodies. A model download starts from the call and reports progress through
 * window events.
 */
#include <desktop/commands/voice_commands.h>

#include <storage/settings.h>
#include <voice/dictation.h>
#include <voice/speech_download_job.h>

#include <desktop/state/app_state.h>
#include <desktop/state/desktop_app.h>

namespace quelvarn::desktop::commands {

namespace {

// The event name under which download progress is emitted to the window.
constexpr std::string_view kSpeechDownloadEvent = "speech-download";

core::Result<voice::SpeechSettings> speech_settings(state::AppState& state) {
    // Settings are loaded fresh on each call, so a newly selected language or model applies to the
    // next recording.
    auto settings = TRY(state.settings->load());
    return voice::SpeechSettings{std::move(settings.voice_language), std::move(settings.speech_model_id)};
}

// Converts a voice error into the interface error form and returns it as a failed answer.
CommandAnswer voice_failure(voice::VoiceError const& error) {
    return std::unexpected(voice::voice_error_to_interface(error));
}

CommandAnswer null_answer() {
    return core::OrderedJson(nullptr);
}

// The updated settings returned by change are dropped; only success or failure is kept.
core::Status store_speech_model(state::AppState& state, std::string const& id) {
    TRY_VOID(state.settings->change([&](storage::AppSettings& settings) { settings.speech_model_id = id; }));
    return {};
}

} // namespace

ArgResult<CommandAnswer> voice_status_command(CommandCall& call) {
    auto state = TRY(call.state());
    auto settings = speech_settings(*state);
    if (!settings)
        return CommandAnswer(std::unexpected(core::command_error_from(settings.error())));
    return CommandAnswer(voice::voice_status_json(voice::voice_status(*state->recorder, *settings)));
}

ArgResult<CommandAnswer> speech_models_command(CommandCall& call) {
    auto state = TRY(call.state());
    return CommandAnswer(voice::speech_models_json(state->recorder->speech_dir()));
}

ArgResult<CommandAnswer> select_speech_model_command(CommandCall& call) {
    auto state = TRY(call.state());
    auto id = TRY(call.args().text("modelId"));
    // Only a model installed in the recorder's speech folder can be selected; any other id fails
    // as ModelMissing and leaves the settings unchanged.
    if (!voice::installed_speech_model(state->recorder->speech_dir(), id))
        return voice_failure(voice::VoiceError::of(voice::VoiceReason::ModelMissing));
    return answer_from(store_speech_model(*state, id));
}

ArgResult<BlockingBody> recommend_speech_model_command(ArgReader const&) {
    return [](state::AppState& state, state::DesktopApp&) -> CommandAnswer {
        // The recommendation depends only on the memory reading taken now.
        auto chosen = voice::choose_speech_model(state.available_memory());
        if (!chosen)
            return voice_failure(chosen.error());
        return core::OrderedJson(*chosen);
    };
}

ArgResult<CommandAnswer> start_voice_recording_command(CommandCall& call) {
    auto state = TRY(call.state());
    auto settings = speech_settings(*state);
    if (!settings)
        return CommandAnswer(std::unexpected(core::command_error_from(settings.error())));
    // Unlike the recommendation, the memory query itself is passed rather than a single reading,
    // so start_dictation can call it when it needs to.
    auto started = voice::start_dictation(*state->recorder, *settings, state->available_memory);
    if (!started)
        return voice_failure(started.error());
    return null_answer();
}

ArgResult<BlockingBody> stop_voice_recording_command(ArgReader const&) {
    return [](state::AppState& state, state::DesktopApp&) -> CommandAnswer {
        auto settings = speech_settings(state);
        if (!settings)
            return std::unexpected(core::command_error_from(settings.error()));
        voice::DictationOptions options;
        // The thread count is derived from the machine's available parallelism by
        // transcription_threads.
        options.threads = voice::transcription_threads(voice::available_parallelism());
        // Stopping and transcribing happen in one call; the app's data folder is passed along with
        // the speech settings.
        auto transcription = voice::stop_and_transcribe(*state.recorder, state.paths.data_dir, *settings, options);
        if (!transcription)
            return voice_failure(transcription.error());
        return voice::transcription_json(*transcription);
    };
}

ArgResult<CommandAnswer> cancel_voice_recording_command(CommandCall& call) {
    auto state = TRY(call.state());
    // Cancelling reports nothing back; the command always answers null once the state is found.
    state->recorder->cancel_recording();
    return null_answer();
}

ArgResult<CommandAnswer> voice_level_command(CommandCall& call) {
    auto state = TRY(call.state());
    auto level = voice::dictation_level(*state->recorder);
    // When there is no level to report, the answer is JSON null.
    return CommandAnswer(core::json_or_null(level));
}

ArgResult<CommandAnswer> download_speech_model_command(CommandCall& call) {
    auto state = TRY(call.state());
    auto id = TRY(call.args().text("modelId"));
    // The window's handle lives as long as the process; the job ends before the Recorder is gone.
    auto* handle = &call.app().handle();
    // Each download event is serialized and emitted to the window under the speech-download name.
    auto emit = [handle](voice::SpeechDownloadEvent const& event) {
        handle->emit(kSpeechDownloadEvent, voice::speech_download_event_json(event));
    };
    // The answer is only whether the download started; progress arrives through the emitted
    // events.
    return answer_from(voice::start_speech_download(*state->recorder, id, emit));
}

ArgResult<CommandAnswer> cancel_speech_model_download_command(CommandCall& call) {
    auto state = TRY(call.state());
    // Like cancel_recording, this answers null without checking whether a download was running.
    state->recorder->cancel_speech_download();
    return null_answer();
}

ArgResult<BlockingBody> delete_speech_model_command(ArgReader const& args) {
    auto id = TRY(args.text("modelId"));
    // Deletion runs in a blocking body against the recorder's speech folder and answers only
    // success or failure.
    return [id](state::AppState& state, state::DesktopApp&) {
        return answer_from(voice::delete_speech_model_file(state.recorder->speech_dir(), id));
    };
}

} // namespace quelvarn::desktop::commands
