#pragma once
// Serves the app's own origin (quelvarn://localhost/) from the application context's assets.
// Main thread only.

#include <webkit2/webkit2.h>

#include <platform_window/app_context.h>

namespace quelvarn::platform {

// `context` must outlive `web_context`.
void register_app_scheme(WebKitWebContext* web_context, AppContext const& context);

} // namespace quelvarn::platform
