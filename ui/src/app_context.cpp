/*
 * Builds the application context: fixed product identity and main window geometry, plus three
 * callbacks. The callbacks serve embedded page assets under a content security policy, admit shell
 * commands against the fixed permission set, and admit opener addresses against the opener scope.
 */
#include <ui/app_context.h>

#include <core/platform_info.h>
#include <ui/content_security_policy.h>
#include <ui/shell_permissions.h>

#include "window_icon.h"

namespace quelvarn::ui {

platform::AppContext generate_context(AssetTable const& assets) {
    platform::AppContext context;
    context.product_name = "Quelvarn";
    // Copies the version into a string the context owns.
    context.version = std::string(core::product_version());
    context.identifier = "com.quelvarn.desktop";
    // The setup step puts the version into the title.
    context.window = {
        .label = "main", .title = "Quelvarn", .width = 1180, .height = 780, .min_width = 640, .min_height = 520};
    context.window_icon_png = window_icon_png();
    // The policy is assembled once here and captured by value. The assets are captured by
    // reference, which is why they must outlive the context.
    context.serve_asset = [&assets,
                           policy = assemble_content_security_policy(kContentSecurityPolicy, assets.script_hashes)](
                              std::string_view path) { return serve_asset(assets, policy, path); };
    // Captures nothing and consults the permission table on every call.
    context.admit_shell_command = [](std::string_view command, std::string_view window_label,
                                     platform::CallOrigin origin) {
        return admit_shell_command(shell_permission_set(), command, window_label, origin);
    };
    context.admit_opener_url = [](std::string_view url) { return admit_url(opener_url_scope(), url); };
    return context;
}

} // namespace quelvarn::ui
