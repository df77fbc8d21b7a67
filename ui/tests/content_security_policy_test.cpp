/*
 * Checks how assemble_content_security_policy joins directives with "; " and where script hashes
 * go.
 */
#include <gtest/gtest.h>

#include <ui/content_security_policy.h>

namespace quelvarn::ui {
namespace {

// The hashes are appended in the given order after the script-src value only; every other
// directive of kContentSecurityPolicy is left as it is.
TEST(ContentSecurityPolicy, HashesFollowSelfInScriptSrcOnly) {
    std::string_view const hashes[] = {"'sha256-one'", "'sha256-two'"};
    EXPECT_EQ(assemble_content_security_policy(kContentSecurityPolicy, hashes),
              "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; "
              "font-src 'self' data:; script-src 'self' 'sha256-one' 'sha256-two'; connect-src 'self'; "
              "object-src 'none'; base-uri 'self'; form-action 'none'; frame-ancestors 'none'");
}

TEST(ContentSecurityPolicy, NoHashesLeavesScriptSrcSelf) {
    CspDirective const directives[] = {{"script-src", "'self'"}, {"object-src", "'none'"}};
    // With no hashes, the directives come out in their given order and unchanged.
    EXPECT_EQ(assemble_content_security_policy(directives, {}), "script-src 'self'; object-src 'none'");
}

} // namespace
} // namespace quelvarn::ui
