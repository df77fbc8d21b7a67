# Writes a C++ source whose quelvarn::ui::window_icon_png() answers the bytes of one PNG file.
#   cmake -DPNG=<image.png> -DOUTPUT=<source.cpp> -P embed_png.cmake
file(READ "${PNG}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp" "// Generated from ${PNG} by ui/icons/embed_png.cmake.
#include \"window_icon.h\"

namespace quelvarn::ui {

namespace {
constexpr unsigned char kWindowIconPng[] = {
    ${bytes}
};
} // namespace

std::string_view window_icon_png() {
    return {reinterpret_cast<char const*>(kWindowIconPng), sizeof kWindowIconPng};
}

} // namespace quelvarn::ui
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
