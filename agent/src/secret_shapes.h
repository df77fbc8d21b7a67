#pragma once
// The secret shapes that can stand anywhere on a line, for the redactor's last rule: members of a
// JSON (or script) object named like a secret, the password of an address, an assignment to a secret
// name, and `-p<password>` on a mysql command line. Each keeps the line's syntax around the mask. Pure.

#include <string>
#include <string_view>

#include <fmt/format.h>

#include <agent/redaction.h>

namespace quelvarn::agent::detail {

inline constexpr std::string_view kTrailingPunctuation = "\"'),;";

inline bool is_quote(char c) {
    return c == '"' || c == '\'';
}

// The mask between the value's own quotes when it opens with one.
inline std::string quoted_mask(char first) {
    if (is_quote(first))
        return fmt::format("{}{}{}", first, SECRET_MASK, first);
    return std::string(SECRET_MASK);
}

// The longest run at the end of `value` made of kTrailingPunctuation, which a mask keeps.
inline std::string_view trailing_punctuation(std::string_view value) {
    auto last_kept = value.find_last_not_of(kTrailingPunctuation);
    return last_kept == std::string_view::npos ? value : value.substr(last_kept + 1);
}

// {"user":"bob","password":"x"} → {"user":"bob","password":"••••••••"}: every member whose name (in
// double or single quotes, at most 128 bytes) is a secret key name, wherever it stands. A quoted value
// keeps its quotes, an object or array value becomes the mask as a whole, a bare value (number, word)
// too; a member without a value stays.
std::string mask_secret_members(std::string_view line);

// postgres://admin:pw@db:5432/app → postgres://admin:••••••••@db:5432/app: the password of every
// address with a user-info part; scheme, user, host and the rest stay. An empty password stays.
std::string mask_address_passwords(std::string_view line);

// x=1; password=hunter2 → x=1; password=••••••••: the value of every `name=value` whose name is a
// secret key name, wherever it stands: after another assignment, in a query string or a fragment,
// among a command's arguments. The name starts the line or follows white space, a quote or one of
// ?&;#,({[ (also percent-encoded inside it: %3Fpassword); "%3D" assigns as '=' does. A quoted value
// keeps its quotes; a bare value runs to the next blank, ; & # , quote, bracket or angle bracket (after
// "%3D" also to "%26"), its trailing punctuation kept. ==, !=, <=, >= and => compare; an empty value
// stays.
std::string mask_assigned_secrets(std::string_view line);

// "%XX" sequences decoded to their bytes; any other '%' stays.
std::string percent_decoded(std::string_view text);

// After a mysql or mariadb program word (mysql, mysqldump, /usr/bin/mysql, mariadb-dump, …), every
// blank-separated word "-p<password>" becomes "-p••••••••" (its value's quotes and trailing
// punctuation kept). "-P" is the port and stays.
std::string mask_mysql_passwords(std::string_view line);

} // namespace quelvarn::agent::detail
