#pragma once
// Masks secrets in what the folder agent shows or sends to a model (and in free text bound for the
// log or a support report): private-key blocks (also when their header follows other text on its
// line, and every block of a line that holds several), values of secret-looking keys (also after a
// tab, and percent-encoded names), define() calls with a secret name, members named like a secret
// anywhere on a line, the password of an address, assignments (=, : and =>) to a secret name anywhere
// on a line (a second one, a query-string or fragment parameter), the credentials of HTTP headers and
// of a HAR file's name/value pairs, passwords on command lines and in .netrc entries, XML elements and
// attributes named like a secret, service tokens known by their prefix (also when the body follows on
// the next line) and JSON web tokens. A comparison (==, !=, <=, >=) assigns nothing. No rule ends a
// line's scan: one that keeps an empty value, or masks a define()'s, leaves the rest of the line to the
// others. Every line takes time linear in its length. Pure functions; any thread.

#include <array>
#include <string>
#include <string_view>

namespace quelvarn::agent {

// Eight U+2022 bullets.
inline constexpr std::string_view SECRET_MASK = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

inline constexpr std::array<std::string_view, 19> SECRET_KEY_NAMES = {
    "password",         "passwd",      "pwd",        "secret",      "token",         "api_key",
    "apikey",           "access_key",  "secret_key", "private_key", "client_secret", "auth",
    "authorization",    "credentials", "passphrase", "db_password", "dbpass",        "aws_secret_access_key",
    "stripe_secret_key"};

// Names beyond those: the German words for a password, the key of a storage connection string
// (AccountKey=) and a web application's authentication key (AUTH_KEY, SECURE_AUTH_KEY). A name whose
// last word is "pass" (SMTP_PASS, smtpPass) names a secret as well.
inline constexpr std::array<std::string_view, 4> MORE_SECRET_KEY_NAMES = {"passwort", "kennwort", "account_key",
                                                                          "auth_key"};

// Compared case-sensitively; a word is masked when it runs at least 8 characters past one of them.
inline constexpr std::array<std::string_view, 14> TOKEN_PREFIXES = {
    "sk_live_", "sk_test_", "rk_live_", "pk_live_",    // payment service keys
    "ghp_",     "gho_",     "ghs_",     "github_pat_", // code hosting tokens
    "xoxb-",    "xoxp-",    "xapp-",                   // chat service tokens
    "AKIA",     "ASIA",                                // cloud access-key ids
    "AIza"};                                           // cloud API keys

// Service keys whose prefix alone is too common a start of ordinary names (sk-learn, hf_hub_download):
// a word is masked when at least `min_body` characters follow the prefix, and, where the key's body
// is plain letters and digits, only when it is.
struct LongTokenPrefix {
    std::string_view prefix;
    std::size_t min_body;
    bool alphanumeric_body;
};

// Language-model service keys (project, service-account and admin keys, another vendor's, and the
// older plain form), a payment service's restricted test key, code hosts' user, refresh and personal
// tokens, and the tokens of the model hub and of a package registry.
inline constexpr std::array<LongTokenPrefix, 11> LONG_TOKEN_PREFIXES = {{
    {"sk-proj-", 20, false},
    {"sk-svcacct-", 20, false},
    {"sk-admin-", 20, false},
    {"sk-ant-", 20, false},
    {"sk-", 40, true},
    {"rk_test_", 20, true},
    {"ghu_", 30, true},
    {"ghr_", 30, true},
    {"glpat-", 20, false},
    {"hf_", 30, true},
    {"npm_", 30, true},
}};

// What a line hands to the next one, whatever the lines before it held.
struct LineCarry {
    // The word that ended the line when it starts like a service token (open_token_at_end): a key
    // wrapped after its prefix goes on at the start of the next line.
    std::string open_token;
    // The line ends with a member that names a secret ("name": "Authorization",), whose "value"
    // member may open the next line, as in a HAR file written one member a line.
    bool names_next_value = false;
    bool operator==(LineCarry const&) const = default;
};

// What redacting a line carries over to the next; one per text or file, empty at its start.
struct RedactionState {
    bool inside_private_key = false;
    LineCarry carry;
};

// One line (without its line end). Every line read from a file passes through here or through
// track_secret_state, so a key block is recognised wherever its header lies.
std::string redact_secrets(std::string_view line, RedactionState& state);

// Only the bookkeeping of redact_secrets, for lines that are read but not shown.
void track_secret_state(std::string_view line, RedactionState& state);

// The last word of the line when it starts with a service token's prefix and only blanks, quotes, '+'
// or a backslash follow it; empty otherwise.
std::string open_token_at_end(std::string_view line);

// What the line hands to the next one (a caller that skips lines takes it from the line before).
LineCarry carry_of_line(std::string_view line);

// Lines split at '\n' (a '\r' before it dropped), redacted with one state, joined with '\n'.
std::string redact_text(std::string_view text);

// After percent-decoding ("pass%77ord" is "password"), compared on its ASCII letters and digits.
bool is_secret_key_name(std::string_view key);
// Words with a service token's prefix and a long enough body, and JSON web tokens (three base64url
// parts joined by dots, the first opening a JSON object: "eyJ").
std::string mask_token_words(std::string_view line);

} // namespace quelvarn::agent
