/*
 * Decides which shell commands a page may call and which addresses the link opener may open. A
 * fixed table of permissions is handed out by shell_permission_set. admit_shell_command looks a
 * command up in any such set and checks the call's origin and window label. admit_url checks an
 * address against the allow and deny patterns of a UrlScope. All window and address checks go
 * through matches_pattern, a wildcard match where '*' stands for any run of characters, including
 * an empty one.
 */
#include <ui/shell_permissions.h>

#include <fmt/format.h>

#include <core/text.h>

namespace quelvarn::ui {

namespace {
// The only window label any grant here admits; matches_any compares it as a pattern, so it must
// equal the label exactly.
constexpr std::string_view kMainWindow[] = {"main"};
// Both grants are Local, so admit_shell_command turns down every command in this table when the
// call comes from outside the application. They differ only in the last flag, which the opener
// entry sets.
constexpr GrantedCommand kDefault{kMainWindow, {}, ExecutionContext::Local, false};
constexpr GrantedCommand kOpenerScoped{kMainWindow, {}, ExecutionContext::Local, true};

constexpr std::string_view kOpenerAllow[] = {"https://*", "http://*"};

// Each service's default set; the clipboard service is granted nothing, and the opener only its
// open-address command, under its address scope.
constexpr ShellPermission kGranted[] = {
    // application (8)
    {"app.name", kDefault},
    {"app.version", kDefault},
    {"app.identifier", kDefault},
    {"app.bundle_type", kDefault},
    {"app.supports_multiple_windows", kDefault},
    {"app.framework_version", kDefault},
    {"app.add_listener", kDefault},
    {"app.remove_listener", kDefault},
    // events (4)
    {"event.emit", kDefault},
    {"event.emit_to", kDefault},
    {"event.listen", kDefault},
    {"event.unlisten", kDefault},
    // images (5)
    {"image.from_bytes", kDefault},
    {"image.from_path", kDefault},
    {"image.new", kDefault},
    {"image.rgba", kDefault},
    {"image.size", kDefault},
    // menus (22)
    {"menu.new", kDefault},
    {"menu.create_default", kDefault},
    {"menu.append", kDefault},
    {"menu.prepend", kDefault},
    {"menu.insert", kDefault},
    {"menu.remove", kDefault},
    {"menu.remove_at", kDefault},
    {"menu.items", kDefault},
    {"menu.get", kDefault},
    {"menu.popup", kDefault},
    {"menu.set_as_app_menu", kDefault},
    {"menu.set_as_help_menu", kDefault},
    {"menu.set_as_window_menu", kDefault},
    {"menu.set_as_windows_menu", kDefault},
    {"menu.item_text", kDefault},
    {"menu.set_item_text", kDefault},
    {"menu.item_enabled", kDefault},
    {"menu.set_item_enabled", kDefault},
    {"menu.set_item_accelerator", kDefault},
    {"menu.item_checked", kDefault},
    {"menu.set_item_checked", kDefault},
    {"menu.set_item_icon", kDefault},
    // paths (8)
    {"path.basename", kDefault},
    {"path.dirname", kDefault},
    {"path.extname", kDefault},
    {"path.is_absolute", kDefault},
    {"path.join", kDefault},
    {"path.normalize", kDefault},
    {"path.resolve", kDefault},
    {"path.resolve_directory", kDefault},
    // resources (1)
    {"resources.close", kDefault},
    // tray (12)
    {"tray.new", kDefault},
    {"tray.find", kDefault},
    {"tray.remove", kDefault},
    {"tray.set_icon", kDefault},
    {"tray.set_icon_as_template", kDefault},
    {"tray.set_menu", kDefault},
    {"tray.set_show_menu_on_left_click", kDefault},
    {"tray.set_menu_on_left_click", kDefault},
    {"tray.set_temp_dir", kDefault},
    {"tray.set_title", kDefault},
    {"tray.set_tooltip", kDefault},
    {"tray.set_visible", kDefault},
    // web view (4)
    {"webview.list", kDefault},
    {"webview.toggle_devtools", kDefault},
    {"webview.position", kDefault},
    {"webview.size", kDefault},
    // window: facts, the window list and maximisation only (28)
    {"window.inner_position", kDefault},
    {"window.outer_position", kDefault},
    {"window.inner_size", kDefault},
    {"window.outer_size", kDefault},
    {"window.scale_factor", kDefault},
    {"window.current_monitor", kDefault},
    {"window.primary_monitor", kDefault},
    {"window.available_monitors", kDefault},
    {"window.monitor_from_point", kDefault},
    {"window.cursor_position", kDefault},
    {"window.is_focused", kDefault},
    {"window.is_maximized", kDefault},
    {"window.is_minimized", kDefault},
    {"window.is_fullscreen", kDefault},
    {"window.is_visible", kDefault},
    {"window.is_resizable", kDefault},
    {"window.is_decorated", kDefault},
    {"window.is_enabled", kDefault},
    {"window.is_always_on_top", kDefault},
    {"window.is_maximizable", kDefault},
    {"window.is_minimizable", kDefault},
    {"window.is_closable", kDefault},
    {"window.theme", kDefault},
    {"window.title", kDefault},
    {"window.list", kDefault},
    {"window.toggle_maximize", kDefault},
    {"window.toggle_maximize_from_title_bar", kDefault},
    {"window.is_always_on_bottom", kDefault},
    // dialogs (3)
    {"dialog.message", kDefault},
    {"dialog.open", kDefault},
    {"dialog.save", kDefault},
    // link opener (1)
    {"opener.open_url", kOpenerScoped},
};

// An empty pattern list matches nothing. An empty allow list therefore admits nothing, and an
// empty deny list refuses nothing.
bool matches_any(std::span<std::string_view const> patterns, std::string_view text) {
    for (auto pattern : patterns) {
        if (matches_pattern(pattern, text))
            return true;
    }
    return false;
}
} // namespace

// The span views a static array, so it stays valid for the whole run.
std::span<ShellPermission const> shell_permission_set() {
    return kGranted;
}

// The deny list is empty, so only the allow patterns decide.
UrlScope opener_url_scope() {
    return {kOpenerAllow, {}};
}

// An empty pattern matches only empty text; a pattern of stars alone matches any text. Trace of
// "a*b" against "axbb": 'a' matches, '*' is recorded, 'b' fails on 'x' and the star absorbs it,
// 'b' matches the first 'b'. The pattern is then spent with one 'b' left, so the code backtracks,
// lets the star absorb that 'b' too, and matches the last one. That gives true.
bool matches_pattern(std::string_view pattern, std::string_view text) {
    // Greedy wildcard match with backtracking to the last star.
    size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // On a mismatch after a star, the star takes one more text character and matching
            // restarts just past the star.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    // Text is used up. Only trailing stars may remain, since each can match nothing.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

// Every entry with the same command is tried, so a duplicate entry can admit where an earlier one
// did not. No matching entry, or an empty set, gives permission_denied.
core::Status admit_shell_command(std::span<ShellPermission const> set, std::string_view command,
                                 std::string_view window_label, platform::CallOrigin origin) {
    for (auto const& permission : set) {
        if (permission.command != command)
            continue;
        // A Remote grant admits calls from any origin; a Local grant admits only Local calls.
        bool const origin_admitted =
            permission.grant.context == ExecutionContext::Remote || origin == platform::CallOrigin::Local;
        if (origin_admitted && matches_any(permission.grant.windows, window_label))
            return {};
    }
    // The message adds a suffix for non-local origins, so the page can tell an origin refusal from
    // a window refusal.
    return core::fail(core::CoreError::permission_denied(
        fmt::format("the shell command {} is not allowed for the window {}{}", core::excerpt(command), window_label,
                    origin == platform::CallOrigin::Local ? "" : " from a page outside the application")));
}

core::Status admit_url(UrlScope scope, std::string_view url) {
    // The patterns are matched against the form core::lower_case_url_scheme returns, while the
    // error quotes the address as it was given.
    auto const compared = core::lower_case_url_scheme(url);
    if (matches_any(scope.allow, compared) && !matches_any(scope.deny, compared))
        return {};
    return core::fail(core::CoreError::permission_denied(
        fmt::format("the address {} is outside the link opener's scope", core::excerpt(url))));
}

} // namespace quelvarn::ui
