#pragma once
// The window's default icon: the 32 px image of the icon set, embedded when the program is built
// (ui/icons, generated/window_icon.cpp).

#include <string_view>

namespace quelvarn::ui {

// PNG bytes that live as long as the program.
std::string_view window_icon_png();

} // namespace quelvarn::ui
