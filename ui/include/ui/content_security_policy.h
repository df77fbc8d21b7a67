#pragma once
// The page's content security policy: the configured directives, and the header text with the
// script hashes of the embedded page added.

#include <span>
#include <string>
#include <string_view>

namespace quelvarn::ui {

struct CspDirective {
    std::string_view name;
    std::string_view sources; // blank-separated
};

// The configured policy, in order. The page needs nothing outside its own origin; the command
// transport is a script message handler, not an address, so no transport source is named.
inline constexpr CspDirective kContentSecurityPolicy[] = {
    {"default-src", "'self'"},
    {"img-src", "'self' data: blob:"},
    {"style-src", "'self' 'unsafe-inline'"},
    {"font-src", "'self' data:"},
    {"script-src", "'self'"},
    {"connect-src", "'self'"},
    {"object-src", "'none'"},
    {"base-uri", "'self'"},
    {"form-action", "'none'"},
    {"frame-ancestors", "'none'"},
};

// "name sources; name sources; …" with `script_hashes` appended to the script-src sources.
std::string assemble_content_security_policy(std::span<CspDirective const> directives,
                                             std::span<std::string_view const> script_hashes);

} // namespace quelvarn::ui
