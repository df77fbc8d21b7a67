#pragma once
// The dictation and speech-model commands. voice_status, speech_models, select_speech_model,
// start_voice_recording, cancel_voice_recording, voice_level, download_speech_model and
// cancel_speech_model_download answer on the main thread (start waits until the microphone is open,
// cancel until the microphone thread ended); recommend_speech_model, stop_voice_recording and
// delete_speech_model run on the blocking pool. A VoiceError reaches the page as {"voice.{reason}", text}.

#include <desktop/commands/command_table.h>

namespace quelvarn::desktop::commands {

ArgResult<CommandAnswer> voice_status_command(CommandCall& call);
ArgResult<CommandAnswer> speech_models_command(CommandCall& call);
ArgResult<CommandAnswer> select_speech_model_command(CommandCall& call);
ArgResult<BlockingBody> recommend_speech_model_command(ArgReader const& args);
ArgResult<CommandAnswer> start_voice_recording_command(CommandCall& call);
ArgResult<BlockingBody> stop_voice_recording_command(ArgReader const& args);
ArgResult<CommandAnswer> cancel_voice_recording_command(CommandCall& call);
ArgResult<CommandAnswer> voice_level_command(CommandCall& call);
ArgResult<CommandAnswer> download_speech_model_command(CommandCall& call);
ArgResult<CommandAnswer> cancel_speech_model_download_command(CommandCall& call);
ArgResult<BlockingBody> delete_speech_model_command(ArgReader const& args);

} // namespace quelvarn::desktop::commands
