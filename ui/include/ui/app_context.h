#pragma once
// The generated application context: the window `main`, the embedded page with its policy, and
// the shell permission set.

#include <platform_window/app_context.h>
#include <ui/embedded_assets.h>

namespace quelvarn::ui {

// No side effects; keeps a reference to `assets`, which must outlive the context.
platform::AppContext generate_context(AssetTable const& assets);

} // namespace quelvarn::ui
