#pragma once
// The built-in catalogue of chat models, compiled into the program. Pure; any thread.

#include <optional>
#include <string_view>
#include <vector>

#include <models/model_records.h>

namespace quelvarn::models {

// The 13 entries in catalogue order, a fresh list the caller owns; addresses on hub_base_url().
std::vector<ModelDescriptor> builtin_catalog();
// The same entries with their download addresses on another hub base.
std::vector<ModelDescriptor> builtin_catalog_on(std::string_view hub_base);

// The first entry whose id equals `id` exactly (case-sensitive).
std::optional<ModelDescriptor> find_catalog_entry(std::string_view id);

} // namespace quelvarn::models
