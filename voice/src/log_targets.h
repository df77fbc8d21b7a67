#pragma once
// The log targets this module writes under, as QUELVARN_LOG filters name them.

#include <string_view>

namespace quelvarn::voice {

inline constexpr std::string_view kVoiceLog = "quelvarn_desktop::voice";
inline constexpr std::string_view kBinaryLog = "quelvarn_voice::binary";
inline constexpr std::string_view kCaptureLog = "quelvarn_voice::capture";
inline constexpr std::string_view kDownloadLog = "quelvarn_voice::download";
inline constexpr std::string_view kTranscribeLog = "quelvarn_voice::transcribe";

} // namespace quelvarn::voice
