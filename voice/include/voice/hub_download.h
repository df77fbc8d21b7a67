#pragma once
// The network side of a speech-model download over the program's one HTTP client (proxies from the
// environment, QUELVARN_CA_FILE, https only, redirects included). The opener blocks its caller until
// the response head arrives; the body is then read by the download's reader thread.

#include <chrono>

#include <voice/speech_download.h>

namespace quelvarn::voice {

// Connecting may take 30 s and the response head 60 s; the body has no overall limit (the download
// loop watches for stalls). A failure's text is the client's own ("http status: 404", …).
OpenDownload hub_open_download(std::chrono::milliseconds head_limit = std::chrono::seconds(60));

} // namespace quelvarn::voice
