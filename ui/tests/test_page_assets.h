#pragma once
// The small page under ui/tests/page, embedded by the same build step as the shipped page.

#include <ui/embedded_assets.h>

namespace quelvarn::ui {

AssetTable const& test_page_assets();

} // namespace quelvarn::ui
