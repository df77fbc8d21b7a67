// Passwords on command lines and in .netrc entries.
#include <algorithm>
#include <array>

#include "ascii.h"
#include "secret_shapes.h"

namespace quelvarn::agent::detail {

namespace {

// A blank-separated word: [begin, end).
struct Word {
    std::size_t begin = 0;
    std::size_t end = 0;
};

std::optional<Word> word_at(std::string_view line, std::size_t at) {
    at = skip_blanks(line, at);
    if (at >= line.size())
        return std::nullopt;
    auto end = at;
    while (end < line.size() && !is_blank(line[end]))
        ++end;
    return Word{at, end};
}

std::string_view text_of(std::string_view line, Word word) {
    return line.substr(word.begin, word.end - word.begin);
}

// A value word masked: quoted within its quotes, bare with its trailing punctuation kept.
std::optional<Replacement> masked_value_word(std::string_view line, Word word) {
    if (is_quote(line[word.begin]))
        return masked_quoted(line, word.begin);
    return masked_bare(line, word.begin, word.end);
}

bool is_program_word_character(char c) {
    return is_ascii_alnum(c) || c == '_' || c == '-' || c == '.' || c == '/';
}

// Past the first program word of the line that `is_program` accepts (its last path component); nothing
// when there is none.
template <typename Accept> std::optional<std::size_t> program_end(std::string_view line, Accept is_program) {
    std::size_t at = 0;
    while (at < line.size()) {
        if (!is_program_word_character(line[at])) {
            ++at;
            continue;
        }
        auto end = at;
        while (end < line.size() && is_program_word_character(line[end]))
            ++end;
        auto const word = line.substr(at, end - at);
        if (is_program(word.substr(word.rfind('/') + 1)))
            return end;
        at = end;
    }
    return std::nullopt;
}

bool is_mysql_program(std::string_view name) {
    bool const family = name.starts_with("mysql") || name.starts_with("mariadb");
    return family && std::ranges::all_of(name, [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
}

std::optional<Replacement> next_mysql_password(std::string_view line, std::size_t from) {
    for (auto word = word_at(line, from); word; word = word_at(line, word->end)) {
        auto const value = word->begin + 2;
        if (word->end <= value || line.substr(word->begin, 2) != "-p")
            continue;
        if (auto masked = masked_value_word(line, {value, word->end}))
            return masked;
    }
    return std::nullopt;
}

// The words of `line` after its first program word that `is_program` accepts, with `find` applied.
template <typename Accept, typename Find>
std::string replace_after_program(std::string_view line, Accept is_program, Find find) {
    auto const end = program_end(line, is_program);
    if (!end)
        return std::string(line);
    return std::string(line.substr(0, *end)) + replace_each(line.substr(*end), find);
}

// user:password, bare or in quotes, from `begin` to `end`: the password masked; nothing without one.
std::optional<Replacement> masked_user_password(std::string_view line, std::size_t begin, std::size_t end) {
    if (begin < end && is_quote(line[begin])) {
        auto const closed = quoted_end(line, begin);
        end = closed ? *closed - 1 : line.size();
        ++begin;
    }
    auto const colon = line.substr(begin, end - begin).find(':');
    if (colon == npos)
        return std::nullopt;
    return masked_bare(line, begin + colon + 1, end);
}

bool is_user_option(std::string_view word) {
    return word == "-u" || word == "--user" || word == "-U" || word == "--proxy-user";
}

// After curl: -u user:pw, -uuser:pw, --user user:pw, --user=user:pw, and the same for the proxy's user.
std::optional<Replacement> next_curl_password(std::string_view line, std::size_t from) {
    for (auto word = word_at(line, from); word; word = word_at(line, word->end)) {
        auto const text = text_of(line, *word);
        std::optional<Replacement> masked;
        if (is_user_option(text)) {
            auto const value = word_at(line, word->end);
            if (!value)
                return std::nullopt;
            masked = masked_user_password(line, value->begin, value->end);
            word = value;
        } else if (auto const equals = text.find('='); equals != npos && is_user_option(text.substr(0, equals))) {
            masked = masked_user_password(line, word->begin + equals + 1, word->end);
        } else if ((text.starts_with("-u") || text.starts_with("-U")) && text.size() > 2 && text[2] != '-') {
            masked = masked_user_password(line, word->begin + 2, word->end);
        }
        if (masked)
            return masked;
    }
    return std::nullopt;
}

// --password VALUE, --api-key VALUE: an option named like a secret (not a --no-… switch) and a value
// that is no option itself.
std::optional<Replacement> next_option_value(std::string_view line, std::size_t from) {
    for (auto word = word_at(line, from); word; word = word_at(line, word->end)) {
        auto const text = text_of(line, *word);
        if (!text.starts_with("--") || text.find('=') != npos || text.starts_with("--no-") ||
            !is_secret_key_name(text.substr(2)))
            continue;
        auto const value = word_at(line, word->end);
        if (!value)
            return std::nullopt;
        if (line[value->begin] == '-')
            continue;
        if (auto masked = masked_value_word(line, *value))
            return masked;
        word = value;
    }
    return std::nullopt;
}

// The keywords of a .netrc entry that take a value; "default" takes none.
constexpr std::array<std::string_view, 4> kNetrcKeywords = {"machine", "login", "password", "account"};

} // namespace

std::string mask_command_passwords(std::string_view line) {
    auto masked = replace_after_program(line, is_mysql_program, next_mysql_password);
    masked = replace_after_program(
        masked, [](std::string_view name) { return name == "curl"; }, next_curl_password);
    return replace_each(masked, next_option_value);
}

std::string mask_netrc_password(std::string_view line) {
    std::optional<Word> password;
    std::size_t pairs = 0;
    for (auto word = word_at(line, 0); word; word = word_at(line, word->end)) {
        auto const keyword = text_of(line, *word);
        if (keyword == "default")
            continue;
        if (std::ranges::find(kNetrcKeywords, keyword) == kNetrcKeywords.end())
            return std::string(line);
        auto const value = word_at(line, word->end);
        if (!value)
            return std::string(line);
        if (keyword == "password")
            password = value;
        // A quoted value may hold blanks.
        word = value;
        if (is_quote(line[value->begin]))
            word->end = quoted_end(line, value->begin).value_or(line.size());
        ++pairs;
    }
    if (!password || pairs == 0)
        return std::string(line);
    auto masked = masked_value_word(line, *password);
    if (!masked)
        return std::string(line);
    return fmt::format("{}{}{}", line.substr(0, masked->begin), masked->text, line.substr(masked->end));
}

} // namespace quelvarn::agent::detail
