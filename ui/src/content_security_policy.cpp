/*
 * Joins CSP directives into header text in the given order, separated by "; ", and appends the
 * script hashes to the script-src sources.
 */
#include <ui/content_security_policy.h>

namespace quelvarn::ui {

std::string assemble_content_security_policy(std::span<CspDirective const> directives,
                                             std::span<std::string_view const> script_hashes) {
    std::string policy;
    for (auto const& directive : directives) {
        // Separators go only between directives, so the text has no leading or trailing "; ".
        if (!policy.empty())
            policy += "; ";
        policy += directive.name;
        policy += ' ';
        policy += directive.sources;
        // The name must match exactly; with no script-src directive the hashes are dropped. For
        // example, "'self'" plus hash H gives "script-src 'self' H".
        if (directive.name == "script-src") {
            for (auto hash : script_hashes) {
                policy += ' ';
                policy += hash;
            }
        }
    }
    return policy;
}

} // namespace quelvarn::ui
