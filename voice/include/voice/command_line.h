#pragma once
// What the command line's `voice` words do and print. Each call has its own recording state and
// cancel flags (nothing is shared with a window on the same data folder); progress and the live
// level go to `progress` (standard error in the program). Called on the command line's one thread;
// download, transcribe and record block until they end.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <core/error.h>
#include <platform/audio_input.h>
#include <voice/dictation.h>
#include <voice/recorder.h>
#include <voice/speech_download.h>

namespace quelvarn::voice {

// Reads the stored settings when a word needs them; its failure fails the word.
using SpeechSettingsLoader = std::function<core::Result<SpeechSettings>()>;

struct VoiceCommandLine {
    std::filesystem::path data_dir;
    std::filesystem::path speech_dir;
    std::shared_ptr<platform::AudioHost> audio_host;
    SpeechSettingsLoader settings;
    std::FILE* progress = stderr;
    SpeechProbe speech_probe = {}; // how `voice status` asks the program's version
};

// `voice status`: the program, the microphone, the speech folder, the installed models and the
// stored language.
[[nodiscard]] core::Result<std::string> voice_status_text(VoiceCommandLine const& line);
// `voice models`: one line per catalogue model, then "default: whisper-base-q5_1".
std::string speech_models_text(std::filesystem::path const& speech_dir);
// `voice download <id>`: "  {n}%" per ten per cent on `progress`; NotFound "speech model {}".
[[nodiscard]] core::Result<std::string> download_speech_model_text(VoiceCommandLine const& line, std::string_view id);
// `voice delete <id>`.
[[nodiscard]] core::Result<std::string> delete_speech_model_text(VoiceCommandLine const& line, std::string_view id);
// `voice devices`: Unsupported, its message the listing followed by "no microphone is available",
// when there is no input device at all.
[[nodiscard]] core::Result<std::string> input_devices_text(platform::AudioHost& host);
// `voice transcribe <wav> [language]`: an unknown language word counts as auto.
[[nodiscard]] core::Result<std::string> transcribe_file_text(VoiceCommandLine const& line,
                                                             std::filesystem::path const& wav,
                                                             std::optional<std::string_view> language);
// `voice record <seconds> [language]`: InvalidInput "record takes 1 to 60 seconds" or
// "unknown language {}: auto, en, de, ru or uk"; a failed transcription fails as Runtime with the
// lines printed so far before the failure's text. The clip is voice/clip-{pid}.wav, always deleted.
[[nodiscard]] core::Result<std::string> record_text(VoiceCommandLine const& line, std::string_view seconds,
                                                    std::optional<std::string_view> language);

// The download's progress printer: "  {percent}%\n" whenever the tens digit changes (the first call
// always writes).
class DownloadProgressPrinter {
public:
    explicit DownloadProgressPrinter(std::FILE* out)
        : m_out(out) {}
    void operator()(std::uint64_t received, std::uint64_t total);

private:
    std::FILE* m_out;
    unsigned m_last = 255;
};

} // namespace quelvarn::voice
