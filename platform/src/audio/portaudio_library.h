#pragma once
// libportaudio.so.2 opened with dlopen on first use. Linked at build time it would load libasound,
// libjack and libdb into every process start, also the ones that never record.
// Every call into PortAudio goes through `lock()`: the library is not thread-safe.

#include <mutex>
#include <string>

#include <portaudio.h>

#include <core/error.h>

namespace quelvarn::platform::portaudio {

struct Library {
    decltype(&Pa_Initialize) initialize;
    decltype(&Pa_Terminate) terminate;
    decltype(&Pa_GetErrorText) error_text;
    decltype(&Pa_GetLastHostErrorInfo) last_host_error;
    decltype(&Pa_GetDefaultInputDevice) default_input_device;
    decltype(&Pa_GetDeviceInfo) device_info;
    decltype(&Pa_OpenStream) open_stream;
    decltype(&Pa_SetStreamFinishedCallback) set_finished_callback;
    decltype(&Pa_StartStream) start_stream;
    decltype(&Pa_AbortStream) abort_stream;
    decltype(&Pa_CloseStream) close_stream;
    char const* (*alsa_error_text)(int) = nullptr; // snd_strerror, when libasound came along

    std::unique_lock<std::mutex> lock() const;
    // Pa_GetErrorText, and for a host failure the host's own text: "Unanticipated host error: Device or resource busy".
    std::string describe(PaError error) const;
};

// Loads the library once per process and silences ALSA's and JACK's own messages on standard error.
[[nodiscard]] core::Result<Library const*> library();

// Pa_Initialize for as long as it lives; PortAudio counts nested initialisations itself.
class Session {
public:
    [[nodiscard]] static core::Result<std::shared_ptr<Session>> open();
    ~Session();
    Session(Session const&) = delete;
    Session& operator=(Session const&) = delete;
    Library const& api() const { return *m_api; }

private:
    explicit Session(Library const* api)
        : m_api(api) {}
    Library const* m_api;
};

} // namespace quelvarn::platform::portaudio
