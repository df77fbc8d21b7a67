#pragma once
// The window as the X server sees it, kept apart because Xlib's macros clash with GoogleTest's.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace quelvarn::test {

struct X11WindowFacts {
    bool has_min_size = false;
    bool has_max_size = false;
    int min_width = 0;
    int min_height = 0;
    int width = 0;
    int height = 0;
    int x = 0; // on the root window
    int y = 0;
    int screen_width = 0;
    int screen_height = 0;
    bool viewable = false;
};

// One image of a window's icon property (_NET_WM_ICON): pixels row by row from the top, each 0xAARRGGBB.
struct X11Icon {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> argb;
};

class X11Probe {
public:
    X11Probe(); // opens $DISPLAY
    ~X11Probe();
    X11Probe(X11Probe const&) = delete;
    X11Probe& operator=(X11Probe const&) = delete;

    bool connected() const;
    // Waits for a window with exactly this title.
    std::optional<unsigned long> wait_for_window(std::string_view title, std::chrono::milliseconds limit);
    std::optional<X11WindowFacts> facts(unsigned long window);
    // The images the window offers as its icon; none when it has no icon property.
    std::vector<X11Icon> icons(unsigned long window);
    // Asks the window to close as a window manager does (WM_DELETE_WINDOW).
    void request_close(unsigned long window);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace quelvarn::test
