/*
 * Parses JSON strictly through nlohmann's SAX interface: StrictSax forwards every value event to
 * nlohmann's DOM builder while tracking open containers, so it can stop at nesting beyond
 * kJsonNestingLimit and at a key repeated within one object. One named member of the top-level
 * object may be exempted from the repeat check. parse_strict runs the handler over the whole input
 * and turns a handler refusal or a thrown parse error into an invalid_input error. The public
 * functions choose Json or OrderedJson, the wording and the exemption. shortest_f32 is a separate
 * helper for widening floats.
 */
#include <core/json.h>

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <core/text.h>

namespace quelvarn::core {

namespace {

// nlohmann's parse errors quote the token they stopped in, which may be a whole string of the input.
std::string parse_error_text(std::string_view what) {
    // For `...; last read: '<long token>'`, the prefix through the opening quote is kept, the
    // token after it goes through excerpt, and a closing quote is added back; text without the
    // marker is returned unchanged.
    constexpr std::string_view kLastRead = "; last read: '";
    auto const at = what.find(kLastRead);
    if (at == std::string_view::npos)
        return std::string(what);
    auto token = what.substr(at + kLastRead.size());
    if (token.ends_with('\''))
        token.remove_suffix(1);
    return std::string(what.substr(0, at + kLastRead.size())) + excerpt(token) + "'";
}

// A SAX handler that builds the document like nlohmann's own DOM builder but refuses a repeated
// key. (nlohmann keeps the last of repeated keys silently, and its callback parser rescans the
// parent on every closed object, which makes long arrays of objects quadratic.)
template <typename J> class StrictSax {
public:
    using number_integer_t = typename J::number_integer_t;
    using number_unsigned_t = typename J::number_unsigned_t;
    using number_float_t = typename J::number_float_t;
    using string_t = typename J::string_t;
    using binary_t = typename J::binary_t;

    // The false given to the DOM builder turns off its exceptions, so its errors arrive as false
    // returns.
    explicit StrictSax(J& result, std::optional<std::string_view> map_member = std::nullopt,
                       RepeatedKeyText wording = RepeatedKeyText::JsonKey)
        : m_dom(result, false)
        , m_map_member(map_member)
        , m_wording(wording) {}

    bool null() { return m_dom.null(); }
    bool boolean(bool value) { return m_dom.boolean(value); }
    bool number_integer(number_integer_t value) { return m_dom.number_integer(value); }
    bool number_unsigned(number_unsigned_t value) { return m_dom.number_unsigned(value); }
    bool number_float(number_float_t value, string_t const& text) { return m_dom.number_float(value, text); }
    bool string(string_t& value) { return m_dom.string(value); }
    bool binary(binary_t& value) { return m_dom.binary(value); }
    bool start_object(std::size_t count) {
        if (!enter_container())
            return false;
        // Holds only for an object opened as a direct member of the top-level object under the key
        // map_member; its keys may repeat, while objects nested inside it are strict again. With
        // map_member `m`, `{"m":{"a":1,"a":2}}` parses and `{"x":{"a":1,"a":2}}` does not.
        bool is_map = m_map_member && m_containers.size() == 1 && m_containers.back() == Container::Object &&
                      m_top_level_key == *m_map_member;
        m_open_objects.push_back({{}, is_map});
        m_containers.push_back(Container::Object);
        return m_dom.start_object(count);
    }
    bool key(string_t& value) {
        auto& open = m_open_objects.back();
        // insert reports false for a key this object already has; returning false stops the parse,
        // and parse_strict then reports m_error.
        if (!open.repeats_allowed && !open.keys.insert(value).second) {
            m_error = m_wording == RepeatedKeyText::RecordField ? "duplicate field `" + excerpt(value) + "`"
                                                                : "duplicate key `" + excerpt(value) + "` in JSON";
            return false;
        }
        // Keeps the latest key of the top-level object, so start_object can tell which member a
        // child object belongs to.
        if (m_containers.size() == 1)
            m_top_level_key = value;
        return m_dom.key(value);
    }
    // Each end pops what its start pushed, keeping m_open_objects and m_containers in step with
    // the document's nesting.
    bool end_object() {
        m_open_objects.pop_back();
        m_containers.pop_back();
        return m_dom.end_object();
    }
    bool start_array(std::size_t count) {
        if (!enter_container())
            return false;
        m_containers.push_back(Container::Array);
        return m_dom.start_array(count);
    }
    bool end_array() {
        m_containers.pop_back();
        return m_dom.end_array();
    }
    // nlohmann reports its own syntax errors here; the message is rewritten by parse_error_text
    // and false ends the parse.
    bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const& error) {
        m_error = parse_error_text(error.what());
        return false;
    }

    std::string const& error() const { return m_error; }

private:
    // m_containers counts the containers already open, so a document may nest at most
    // kJsonNestingLimit deep; opening one more sets the error and stops.
    bool enter_container() {
        if (m_containers.size() < kJsonNestingLimit)
            return true;
        m_error = "JSON nested more than " + std::to_string(kJsonNestingLimit) + " levels deep";
        return false;
    }

    enum class Container { Object, Array };
    // One per open object, holding the keys seen so far; the set goes away when the object closes,
    // so sibling objects may use the same keys.
    struct OpenObject {
        std::unordered_set<std::string> keys;
        bool repeats_allowed = false;
    };

    nlohmann::detail::json_sax_dom_parser<J> m_dom;
    std::optional<std::string_view> m_map_member;
    RepeatedKeyText m_wording;
    std::vector<OpenObject> m_open_objects;
    std::vector<Container> m_containers;
    std::string m_top_level_key;
    std::string m_error;
};

template <typename J>
Result<J> parse_strict(std::string_view text, std::optional<std::string_view> map_member = std::nullopt,
                       RepeatedKeyText wording = RepeatedKeyText::JsonKey) {
    J result;
    StrictSax<J> sax(result, map_member, wording);
    bool parsed = false;
    try {
        // strict=true makes nlohmann reject anything but whitespace after the value, and the last
        // false leaves comments as syntax errors.
        parsed = J::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true, false);
    } catch (nlohmann::json::exception const& error) {
        return fail(CoreError::invalid_input(parse_error_text(error.what())));
    }
    // A false with no message of ours, e.g. from the DOM builder, falls back to `invalid JSON`.
    if (!parsed)
        return fail(CoreError::invalid_input(sax.error().empty() ? "invalid JSON" : sax.error()));
    return result;
}

} // namespace

Result<Json> parse_json_strict(std::string_view text) {
    return parse_strict<Json>(text);
}

Result<OrderedJson> parse_ordered_json_strict(std::string_view text) {
    return parse_strict<OrderedJson>(text);
}

Result<OrderedJson> parse_ordered_json_strict(std::string_view text, RepeatedKeyText wording) {
    return parse_strict<OrderedJson>(text, std::nullopt, wording);
}

Result<OrderedJson> parse_ordered_json_strict_with_map(std::string_view text, std::string_view map_member) {
    return parse_strict<OrderedJson>(text, map_member);
}

// to_chars writes the shortest text that reads back as the same float, and strtod reads that text
// as the nearest double: 0.1f becomes 0.1 rather than 0.100000001490116... If to_chars fails, the
// plain widened value is returned.
double shortest_f32(float value) {
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (error != std::errc{})
        return static_cast<double>(value);
    *end = '\0';
    return std::strtod(buffer, nullptr);
}

} // namespace quelvarn::core
