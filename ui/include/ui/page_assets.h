#pragma once
// The page build (ui/web/dist) as embedded in the shipped program; defined by the generated
// source of the `ui_page` library.

#include <ui/embedded_assets.h>

namespace quelvarn::ui {

AssetTable const& embedded_page_assets();

} // namespace quelvarn::ui
