/*
 * Checks the permission rules for the page's shell calls: admit_shell_command with the set from
 * shell_permission_set, admit_url with the opener's address scope, and matches_pattern, the
 * wildcard matcher behind allow and deny patterns. Each refusal is expected to carry the refused
 * command or address in its text.
 */
#include <gtest/gtest.h>

#include <test_support/temp_dir.h>
#include <ui/shell_permissions.h>

namespace quelvarn::ui {
namespace {

using platform::CallOrigin;

TEST(ShellPermissions, AdmitsTheGrantedCommandsFromMainOnly) {
    struct Case {
        std::string_view command;
        std::string_view window;
        CallOrigin origin;
        bool admitted;
    };
    // A command passes only when it is granted, the window is exactly "main" and the call is
    // Local; "main2" shows that window names are not matched by prefix, and "dialog.*" shows that
    // a star in the command is not expanded.
    Case const cases[] = {
        // the six the page uses
        {"dialog.open", "main", CallOrigin::Local, true},
        {"dialog.save", "main", CallOrigin::Local, true},
        {"dialog.message", "main", CallOrigin::Local, true},
        {"opener.open_url", "main", CallOrigin::Local, true},
        {"event.listen", "main", CallOrigin::Local, true},
        {"event.unlisten", "main", CallOrigin::Local, true},
        // reading window facts and toggling maximisation work; changing the window does not
        {"window.inner_size", "main", CallOrigin::Local, true},
        {"window.toggle_maximize", "main", CallOrigin::Local, true},
        {"window.set_title", "main", CallOrigin::Local, false},
        {"window.close", "main", CallOrigin::Local, false},
        {"window.set_size", "main", CallOrigin::Local, false},
        // no clipboard, no opening paths, nothing unknown
        {"clipboard.read_text", "main", CallOrigin::Local, false},
        {"clipboard.write_text", "main", CallOrigin::Local, false},
        {"opener.open_path", "main", CallOrigin::Local, false},
        {"opener.reveal_item_in_dir", "main", CallOrigin::Local, false},
        {"", "main", CallOrigin::Local, false},
        {"dialog.*", "main", CallOrigin::Local, false},
        // another window or a remote page gets nothing
        {"dialog.open", "settings", CallOrigin::Local, false},
        {"dialog.open", "main2", CallOrigin::Local, false},
        {"dialog.open", "main", CallOrigin::Remote, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " from " + std::string(c.window));
        // Each refusal must be PermissionDenied with the command in its text; for the empty
        // command that check always holds, since find("") returns 0.
        auto admitted = admit_shell_command(shell_permission_set(), c.command, c.window, c.origin);
        EXPECT_EQ(admitted.has_value(), c.admitted);
        if (!admitted) {
            EXPECT_EQ(admitted.error().kind, core::ErrorKind::PermissionDenied);
            EXPECT_NE(admitted.error().text.find(c.command), std::string::npos);
        }
    }
}

TEST(ShellPermissions, OpenerScopeAdmitsWebAddressesOnly) {
    struct Case {
        std::string_view url;
        bool admitted;
    };
    Case const cases[] = {
        {"https://example.com/page?q=1", true},
        {"http://example.com", true},
        {"https://", true},
        {"HTTPS://example.com/Path", true},
        {"Http://example.com", true},
        {"JavaScript:alert(1)", false},
        {"FILE:///etc/passwd", false},
        {"file:///etc/passwd", false},
        {"/home/user/notes.txt", false},
        {"mailto:someone@example.com", false},
        {"tel:+100", false},
        {"javascript:alert(1)", false},
        {"ftp://example.com", false},
        {" https://example.com", false},
        {"quelvarn://localhost/", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        auto admitted = admit_url(opener_url_scope(), c.url);
        EXPECT_EQ(admitted.has_value(), c.admitted);
        if (!admitted) {
            // Only the refusal's text is checked here, not its kind.
            EXPECT_NE(admitted.error().text.find(c.url), std::string::npos);
        }
    }
}

TEST(ShellPermissions, DenyPatternsWinOverAllowPatterns) {
    std::string_view const allow[] = {"https://*"};
    std::string_view const deny[] = {"https://*.internal/*"};
    EXPECT_TRUE(admit_url({allow, deny}, "https://example.com/x").has_value());
    EXPECT_FALSE(admit_url({allow, deny}, "https://build.internal/x").has_value());
}

TEST(ShellPermissions, PatternStarMatchesAnyRest) {
    struct Case {
        std::string_view pattern;
        std::string_view text;
        bool matches;
    };
    Case const cases[] = {
        {"main", "main", true},        {"main", "mainx", false}, {"*", "", true},
        {"a*c", "abbbc", true},        {"a*c", "abbbd", false},  {"*.internal/*", "x.y.internal/z", true},
        {"http://*", "http:/", false}, {"**", "anything", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + std::string(c.text));
        EXPECT_EQ(matches_pattern(c.pattern, c.text), c.matches);
    }
}

} // namespace
} // namespace quelvarn::ui
