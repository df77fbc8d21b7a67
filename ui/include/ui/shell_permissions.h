#pragma once
// The shell commands the page may call: a fixed table of grants, the admission check, and the
// link opener's address scope. Pure data and functions; any thread.

#include <span>
#include <string_view>

#include <core/error.h>
#include <platform_window/app_context.h>

namespace quelvarn::ui {

enum class ExecutionContext { Local, Remote };

struct GrantedCommand {
    std::span<std::string_view const> windows;  // window-label patterns
    std::span<std::string_view const> webviews; // web-view-label patterns
    ExecutionContext context;
    bool opener_url_scope; // the address must also pass kOpenerUrlScope
};

struct ShellPermission {
    std::string_view command; // "service.command", e.g. "dialog.open"
    GrantedCommand grant;
};

struct UrlScope {
    std::span<std::string_view const> allow;
    std::span<std::string_view const> deny;
};

// The set granted to the window `main`.
std::span<ShellPermission const> shell_permission_set();
UrlScope opener_url_scope();

// `*` in a pattern stands for any run of characters.
bool matches_pattern(std::string_view pattern, std::string_view text);

// Refuses (permission denied, naming the command) a command outside the set, from a window no
// grant names, or from a page outside the app's origin.
[[nodiscard]] core::Status admit_shell_command(std::span<ShellPermission const> set, std::string_view command,
                                               std::string_view window_label, platform::CallOrigin origin);

// Refuses (permission denied, naming the address) an address that no allow pattern matches or a
// deny pattern matches.
[[nodiscard]] core::Status admit_url(UrlScope scope, std::string_view url);

} // namespace quelvarn::ui
