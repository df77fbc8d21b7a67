/*
 * Implements the "voice" command family: `cli_voice` picks a subcommand by its first word, builds
 * one `VoiceCommandLine` from the context, and passes it to voice library functions that each
 * return the text to print. The line bundles folders, the recorder's audio host and speech probe,
 * and a closure that reads the speech settings when called.
 */
#include <desktop/cli/voice_family.h>

#include <fmt/format.h>

#include <core/text.h>
#include <storage/settings.h>
#include <voice/command_line.h>

#include <desktop/cli/help_text.h>

namespace quelvarn::desktop::cli {

namespace {

// Unlike `required_arg`, an empty word counts as present; the view points into `args` and is valid
// only while `args` lives.
std::optional<std::string_view> optional_arg(std::vector<std::string> const& args, std::size_t index) {
    if (index < args.size())
        return args[index];
    return std::nullopt;
}

voice::VoiceCommandLine voice_line(CliContext& context) {
    // The closure captures its own copy of `context.settings` and calls `load` each time it runs,
    // keeping only the voice language and speech model id.
    auto store = context.settings;
    return {
        .data_dir = context.paths.data_dir,
        .speech_dir = context.paths.speech,
        .audio_host = context.recorder->audio_host_handle(),
        .settings = [store]() -> core::Result<voice::SpeechSettings> {
            auto settings = TRY(store->load());
            return voice::SpeechSettings{std::move(settings.voice_language), std::move(settings.speech_model_id)};
        },
        .progress = stderr,
        .speech_probe = context.recorder->speech_probe(),
    };
}

} // namespace

core::Result<std::string> cli_voice(CliContext& context, std::vector<std::string> const& args) {
    if (args.empty() || args.front() == "help")
        return help_text();
    auto const& word = args.front();
    // The line is built before the word is matched, so it is built even for an unknown subcommand.
    auto const line = voice_line(context);
    if (word == "status")
        return voice::voice_status_text(line);
    if (word == "models")
        return voice::speech_models_text(line.speech_dir);
    if (word == "download")
        return voice::download_speech_model_text(line, TRY(required_arg(args, 1, "a speech model id")));
    if (word == "delete")
        return voice::delete_speech_model_text(line, TRY(required_arg(args, 1, "a speech model id")));
    if (word == "transcribe") {
        auto const path = TRY(required_arg(args, 1, "a path to a .wav file"));
        return voice::transcribe_file_text(line, path, optional_arg(args, 2));
    }
    if (word == "devices")
        return voice::input_devices_text(*line.audio_host);
    if (word == "record") {
        auto const seconds = TRY(required_arg(args, 1, "a number of seconds"));
        return voice::record_text(line, seconds, optional_arg(args, 2));
    }
    return core::fail(usage_failure(fmt::format("unknown voice command: {}", core::excerpt(word))));
}

} // namespace quelvarn::desktop::cli
