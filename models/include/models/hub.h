#pragma once
// The model hub's base address, a setting read once per process from QUELVARN_HUB_URL. Any thread.

#include <optional>
#include <string>
#include <string_view>

namespace quelvarn::models {

inline constexpr std::string_view kDefaultHubUrl = "https://huggingface.co";

// The base for a given setting value: the default when absent or empty, trailing slashes removed.
std::string hub_base_from(std::optional<std::string_view> value);

// hub_base_from(QUELVARN_HUB_URL), read the first time it is asked for.
std::string const& hub_base_url();

} // namespace quelvarn::models
