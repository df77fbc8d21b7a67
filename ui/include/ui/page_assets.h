#pragma once
// The page (ui/web) as embedded in the shipped program, built by each build tree into a folder of its
// own; defined by the generated source of the `ui_page` library.

#include <ui/embedded_assets.h>

namespace quelvarn::ui {

AssetTable const& embedded_page_assets();

} // namespace quelvarn::ui
