// The one entry point of the window library (platform/window_library.h opens it).

#include <platform/window_library.h>
#include <platform_window/window_app.h>
#include <ui/app_context.h>
#include <ui/page_assets.h>

// C linkage and default visibility keep the symbol findable by name when the window library is
// opened.
extern "C" __attribute__((visibility("default"))) int
quelvarn_window_run_v1(quelvarn::platform::WindowOptions const* options, quelvarn::platform::WindowHooks* hooks) {
    using namespace quelvarn;
    // Fails the build if this function's type ever differs from platform::WindowEntry.
    static_assert(std::is_same_v<decltype(&quelvarn_window_run_v1), platform::WindowEntry>);
    // options and hooks must be non-null. The context generator is installed before the run and
    // builds from the embedded page tables.
    hooks->generate_context = [] { return ui::generate_context(ui::embedded_page_assets()); };
    // The hooks are moved into run_window, and its result is returned unchanged.
    return platform::run_window(*options, std::move(*hooks));
}
