#pragma once
// The fixed description of the window application that the window layer is built from: identity,
// the one window, how the app's own origin is served, and which shell calls the page may make.
// Built once before the window exists; read-only afterwards, from the GTK main thread only.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <core/error.h>

namespace quelvarn::platform {

// The application's own origin: pages served from here are "local"; everything else is remote.
inline constexpr std::string_view kAppScheme = "quelvarn";
inline constexpr std::string_view kAppOrigin = "quelvarn://localhost";
inline constexpr std::string_view kStartAddress = "quelvarn://localhost/";

// True for an address on the app's own origin (scheme, host and no port, exactly).
bool is_app_address(std::string_view address);

struct WindowConfig {
    std::string label;
    std::string title;
    // Logical pixels.
    double width = 0;
    double height = 0;
    double min_width = 0;
    double min_height = 0;
};

struct ServedAsset {
    std::string body;
    std::string content_type;
    // Sent as the Content-Security-Policy header when present.
    std::optional<std::string> content_security_policy;
};

enum class CallOrigin { Local, Remote };

struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    WindowConfig window;
    // The window's default icon: a 32 x 32 PNG image made from the icon set when the program is built;
    // empty for none. The bytes live as long as the program.
    std::string_view window_icon_png;
    // Answers a request path of the app's origin ("/assets/x.js").
    std::function<core::Result<ServedAsset>(std::string_view path)> serve_asset;
    // Admits a shell command ("dialog.open") for a window label and origin, or refuses it with a text
    // naming the command.
    std::function<core::Status(std::string_view command, std::string_view window_label, CallOrigin origin)>
        admit_shell_command;
    // Admits an address for the link opener, or refuses it with a text naming the address.
    std::function<core::Status(std::string_view url)> admit_opener_url;
};

} // namespace quelvarn::platform
