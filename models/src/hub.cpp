/*
 * Works out the hub's base address once per process from QUELVARN_HUB_URL, or kDefaultHubUrl when
 * unset or empty, trimming trailing slashes but never below one character.
 */
#include <models/hub.h>

#include <cstdlib>

namespace quelvarn::models {

std::string hub_base_from(std::optional<std::string_view> value) {
    std::string base(value && !value->empty() ? *value : kDefaultHubUrl);
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    return base;
}

std::string const& hub_base_url() {
    static std::string const base = [] {
        char const* value = std::getenv("QUELVARN_HUB_URL");
        return hub_base_from(value ? std::optional<std::string_view>(value) : std::nullopt);
    }();
    return base;
}

} // namespace quelvarn::models
