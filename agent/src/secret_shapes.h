#pragma once
// The secret shapes that can stand anywhere on a line, for the redactor's last rule: members of an
// object named like a secret, the password of an address, an assignment to a secret name, passwords
// on a command line and in a .netrc entry, and XML elements and attributes named like a secret. Each
// keeps the line's syntax around the mask and takes time linear in the line's length. Pure.

#include <string>
#include <string_view>

#include "secret_scan.h"

namespace quelvarn::agent::detail {

// {"user":"bob","password":"x"} → {"user":"bob","password":"••••••••"}: every member whose name (in
// double or single quotes, at most 128 bytes) is a secret key name, wherever it stands; so too a
// member of JSON kept in a string (\"password\":\"x\", whose value must be an escaped string too) and
// a member with a bare name inside an object ({ user: "bob", password: x }, a YAML flow mapping). A
// quoted value keeps its quotes, an object or array value becomes the mask as a whole, a bare value
// (number, word, call) too; a member without a value stays.
std::string mask_secret_members(std::string_view line);

// The value of a member that starts at `value` masked as masked_colon_value has it, a bare one up to
// the next , } ] or blank outside brackets; nothing when there is no value there.
std::optional<Replacement> masked_member_value(std::string_view line, std::size_t value);

// Authorization: Bearer x → Authorization: ••••••••: the value of the headers Authorization,
// Proxy-Authorization, Cookie and Set-Cookie wherever they stand (at the line's start or after any
// character that cannot belong to a name: a blank, a quote, a bracket, a diff's '+', a tag's '>'); in
// quotes ("Cookie: a=b" or "Cookie": "a=b") up to the closing quote, else up to the end of the line,
// since a header's value holds blanks.
std::string mask_header_values(std::string_view line);

// Whether a name (a header's or a setting's) names a secret: a secret key name or one of the headers
// above.
bool names_secret_value(std::string_view name);

// {"name": "Authorization", "value": "Bearer x"} → … "value": "••••••••": a "value" member next to a
// "name" member that names a secret (names_secret_value), as in a HAR file's headers, query strings
// and form fields; and, when `named_before` (the line before ended with such a "name" member), a
// "value" member that opens the line.
std::string mask_named_values(std::string_view line, bool named_before);

// Whether the line ends with a "name" member that names a secret, whose "value" member opens the next
// line in a file written one member a line.
bool names_next_line_value(std::string_view line);

// postgres://admin:pw@db:5432/app → postgres://admin:••••••••@db:5432/app: the password of every
// address with a user-info part, whatever stands before its scheme; scheme, user, host and the rest
// stay. An empty password stays.
std::string mask_address_passwords(std::string_view line);

// x=1; password=hunter2 → x=1; password=••••••••: the value of every `name=value`, `name: value`,
// `name => value` and `name := value` whose name is a secret key name, wherever it stands: after
// another assignment, in a query string or a fragment, among a command's arguments, a call's or a log
// line's fields, after `->`, `$env:` or `/:` (an .npmrc line), or as the key of a subscript
// (`config["password"] = …`). The name starts the line or follows a character that cannot belong to a
// name (also percent-encoded inside it: %3Fpassword); "%3D" assigns as '=' does. Before '=', ":=" or
// "=>" blanks may follow the name, before '=' or "=>" it may stand in quotes ('password' => …), before
// "=>" it may be a symbol (:password => …); before ':' it stands right at the colon. The value is
// masked as masked_value_at has it (a bare one up to the next blank, ; & # , quote or angle bracket
// outside its brackets, or a closing bracket whose opening stands before the name; after "%3D" also to
// "%26"), after ':' a type and its default together (password: str = "x"). Not masked: a bare value
// after a bare name and "=>" (an arrow function: token => token.trim()), a parameter's type in a
// declaration (a type after ':' inside parentheses that a comma or the closing parenthesis follows,
// where a declaring word stands before the parentheses, `def`, `function`, `fn`, `func`, `fun` or a
// method's modifier, or a return type, a body or an arrow after them: def f(password: str),
// login(password: string): void), and the quote that ends the string the name stands in
// ("password: " + pw, `password=`). ==, !=, <= and >= compare; an empty value stays. A name reaches
// back no further than the assignment before it.
std::string mask_assigned_secrets(std::string_view line);

// "%XX" sequences decoded to their bytes; any other '%' stays.
std::string percent_decoded(std::string_view text);

// Passwords on a command line: after a mysql or mariadb program word (mysql, /usr/bin/mysqldump,
// mariadb-dump, …) every blank-separated word "-p<password>" ("-P" is the port and stays); after a
// curl program word the password of `-u user:password` (also -uuser:pw, --user, --proxy-user); and
// anywhere the word after an option named like a secret (`--password VALUE`, `--api-key VALUE`)
// unless it is another option. Values keep their quotes and trailing punctuation.
std::string mask_command_passwords(std::string_view line);

// A .netrc entry, whole (`machine h login u password p`) or one pair a line (`password p`): the
// value after `password`. Only a line made of netrc keywords and their values counts.
std::string mask_netrc_password(std::string_view line);

// <password>x</password> → <password>••••••••</password>: the text of every element whose name is a
// secret key name (its CDATA too), and in a tag that names a secret by its key or name attribute
// (<add key="ApiKey" value="x"/>, <entry key="db.password">x</entry>) the value attribute or the
// element's text.
std::string mask_xml_secrets(std::string_view line);

} // namespace quelvarn::agent::detail
