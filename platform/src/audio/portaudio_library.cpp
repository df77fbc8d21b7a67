/*
 * Loads libportaudio.so.2 at run time, binds the PortAudio functions the audio code needs into a
 * Library table, and silences ALSA and JACK messages when those libraries are reachable through
 * the handle. library() runs the load once per process and caches either the table or the failure.
 * Session::open takes that table and initialises PortAudio, and the Session destructor terminates
 * it. One process-wide mutex, handed out by Library::lock, serialises the load, each initialise
 * and terminate, and every call made by callers that take the lock.
 */
#include "portaudio_library.h"

#include <dlfcn.h>

#include <fmt/format.h>

namespace quelvarn::platform::portaudio {

namespace {

// Guards both the one-time load in library() and every PortAudio call made under Library::lock, so
// loading and calling never overlap.
std::mutex g_library_mutex;

// ALSA's and JACK's message hooks, declared here so that no header of theirs is needed.
using AlsaErrorHandler = void (*)(char const*, int, char const*, int, char const*, ...);
using AlsaSetHandler = int (*)(AlsaErrorHandler);
using JackMessageHandler = void (*)(char const*);
using JackSetHandler = void (*)(JackMessageHandler);

void quiet_alsa(char const*, int, char const*, int, char const*, ...) {}
void quiet_jack(char const*) {}

// Stores dlsym's result cast to the target's function-pointer type; when the symbol is absent the
// target is left null and false is returned.
template <typename F> bool bind(void* handle, char const* name, F& target) {
    target = reinterpret_cast<F>(::dlsym(handle, name));
    return target != nullptr;
}

core::Result<Library> load() {
    // RTLD_NODELETE: the library's threads and handlers stay valid for the rest of the process.
    void* handle = ::dlopen("libportaudio.so.2", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) {
        char const* reason = ::dlerror();
        return core::fail(
            core::CoreError::runtime(fmt::format("cannot load libportaudio.so.2: {}", reason ? reason : "unknown")));
    }
    Library api{};
    // The && chain stops at the first missing function and leaves the later members unbound, but
    // the whole table is then discarded with an error, so a half-bound table is never returned.
    bool complete =
        bind(handle, "Pa_Initialize", api.initialize) && bind(handle, "Pa_Terminate", api.terminate) &&
        bind(handle, "Pa_GetErrorText", api.error_text) &&
        bind(handle, "Pa_GetLastHostErrorInfo", api.last_host_error) &&
        bind(handle, "Pa_GetDefaultInputDevice", api.default_input_device) &&
        bind(handle, "Pa_GetDeviceInfo", api.device_info) && bind(handle, "Pa_OpenStream", api.open_stream) &&
        bind(handle, "Pa_SetStreamFinishedCallback", api.set_finished_callback) &&
        bind(handle, "Pa_StartStream", api.start_stream) && bind(handle, "Pa_AbortStream", api.abort_stream) &&
        bind(handle, "Pa_CloseStream", api.close_stream);
    if (!complete)
        return core::fail(core::CoreError::runtime("libportaudio.so.2 lacks a function Quelvarn needs"));
    // dlsym on the handle also searches the libraries PortAudio itself loaded (libasound, libjack).
    bind(handle, "snd_strerror", api.alsa_error_text);
    // Installs a handler that ignores every message, so ALSA stops printing to standard error;
    // when the setter cannot be found, nothing is installed and loading still succeeds.
    if (AlsaSetHandler set_alsa = nullptr; bind(handle, "snd_lib_error_set_handler", set_alsa))
        set_alsa(&quiet_alsa);
    if (JackSetHandler set_jack_error = nullptr; bind(handle, "jack_set_error_function", set_jack_error))
        set_jack_error(&quiet_jack);
    if (JackSetHandler set_jack_info = nullptr; bind(handle, "jack_set_info_function", set_jack_info))
        set_jack_info(&quiet_jack);
    return api;
}

} // namespace

std::unique_lock<std::mutex> Library::lock() const {
    return std::unique_lock(g_library_mutex);
}

// For paUnanticipatedHostError from ALSA, the PortAudio text is followed by snd_strerror of the
// host's code; other hosts append their errorText when it is non-empty; any other error returns
// the plain PortAudio text.
std::string Library::describe(PaError error) const {
    std::string text = error_text(error);
    if (error != paUnanticipatedHostError)
        return text;
    PaHostErrorInfo const* host = last_host_error();
    if (!host)
        return text;
    if (host->hostApiType == paALSA && alsa_error_text)
        return fmt::format("{}: {}", text, alsa_error_text(static_cast<int>(host->errorCode)));
    if (host->errorText && *host->errorText)
        return fmt::format("{}: {}", text, host->errorText);
    return text;
}

core::Result<Library const*> library() {
    // Initialised once; a failed load is cached as well, so later calls return the same error
    // without calling dlopen again.
    static core::Result<Library> const loaded = [] {
        std::lock_guard hold(g_library_mutex);
        return load();
    }();
    if (!loaded)
        return core::fail(loaded.error());
    return &*loaded;
}

core::Result<std::shared_ptr<Session>> Session::open() {
    auto const* api = TRY(library());
    auto hold = api->lock();
    if (PaError error = api->initialize(); error != paNoError)
        return core::fail(core::CoreError::runtime(api->describe(error)));
    // Built with new because the constructor is private; make_shared could not reach it.
    return std::shared_ptr<Session>(new Session(api));
}

// Each Session balances its own successful Pa_Initialize with exactly one Pa_Terminate, so
// PortAudio stays up while any session, and any stream or device sharing it, is alive.
Session::~Session() {
    auto hold = m_api->lock();
    m_api->terminate();
}

} // namespace quelvarn::platform::portaudio
