#include <core/json.h>

#include <charconv>
#include <cstdlib>
#include <set>
#include <vector>

namespace quelvarn::core {

namespace {

struct DuplicateKey {
    std::string key;
};

// Tracks the keys of every open object; nlohmann keeps the last of repeated keys silently.
template<typename J>
Result<J> parse_strict(std::string_view text) {
    std::vector<std::set<std::string>> open_objects;
    auto callback = [&](int, nlohmann::json::parse_event_t event, J& parsed) {
        using Event = nlohmann::json::parse_event_t;
        switch (event) {
        case Event::object_start: open_objects.emplace_back(); break;
        case Event::object_end:
            if (!open_objects.empty())
                open_objects.pop_back();
            break;
        case Event::key: {
            auto key = parsed.template get<std::string>();
            if (!open_objects.empty() && !open_objects.back().insert(key).second)
                throw DuplicateKey{key};
            break;
        }
        default: break;
        }
        return true;
    };
    try {
        return J::parse(text.begin(), text.end(), callback, true, false);
    } catch (DuplicateKey const& duplicate) {
        return fail(CoreError::invalid_input("duplicate key `" + duplicate.key + "` in JSON"));
    } catch (nlohmann::json::exception const& error) {
        return fail(CoreError::invalid_input(error.what()));
    }
}

} // namespace

Result<Json> parse_json_strict(std::string_view text) { return parse_strict<Json>(text); }

Result<OrderedJson> parse_ordered_json_strict(std::string_view text) { return parse_strict<OrderedJson>(text); }

double shortest_f32(float value) {
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (error != std::errc{})
        return static_cast<double>(value);
    *end = '\0';
    return std::strtod(buffer, nullptr);
}

} // namespace quelvarn::core
