/*
 * Inspects and drives a test window through a direct Xlib connection, kept in a private State
 * opened by the constructor and closed by the destructor. Every method reads the display without
 * checking it, so callers test connected() first. wait_for_window polls the window tree for an
 * exact title. facts, icons and request_close then work on the window id it returns, reading size
 * hints and geometry, parsing the _NET_WM_ICON property, and sending a delete request.
 */
#include "x11_probe.h"

#include <string>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace quelvarn::test {

// Only the display handle is kept; the Xlib types stay out of the header.
struct X11Probe::State {
    Display* display = nullptr;
};

namespace {
// Windows come and go while the tree is walked; a vanished one is skipped, not fatal.
int ignore_x_error(Display*, XErrorEvent*) {
    // Returning 0 lets a request on a window that has vanished fail without ending the test
    // process. The handler covers the whole process, not just this probe.
    return 0;
}

// The walk is depth-first and returns the first exact title match in tree order. A window whose
// children cannot be listed yields no match.
std::optional<Window> find_titled(Display* display, Window parent, std::string_view title) {
    Window root_return, parent_return;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, parent, &root_return, &parent_return, &children, &count))
        return std::nullopt;
    std::optional<Window> found;
    for (unsigned i = 0; i < count && !found; ++i) {
        char* name = nullptr;
        // A window without a name is skipped, though its children are still searched.
        if (XFetchName(display, children[i], &name) && name) {
            if (title == name)
                found = children[i];
            XFree(name);
        }
        if (!found)
            found = find_titled(display, children[i], title);
    }
    if (children)
        XFree(children);
    return found;
}
} // namespace

X11Probe::X11Probe()
    : m_state(std::make_unique<State>()) {
    // The handler is installed before the display opens, so errors are caught from the first
    // request on.
    XSetErrorHandler(ignore_x_error);
    m_state->display = XOpenDisplay(nullptr);
}

X11Probe::~X11Probe() {
    if (m_state->display)
        XCloseDisplay(m_state->display);
}

bool X11Probe::connected() const {
    return m_state->display != nullptr;
}

// The tree is searched again every 50 ms until the deadline. A zero limit returns nullopt without
// a single search.
std::optional<unsigned long> X11Probe::wait_for_window(std::string_view title, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto found = find_titled(m_state->display, DefaultRootWindow(m_state->display), title))
            return *found;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

std::optional<X11WindowFacts> X11Probe::facts(unsigned long window) {
    auto* display = m_state->display;
    X11WindowFacts facts;
    XSizeHints hints{};
    long supplied = 0;
    // A window without normal size hints yields no facts at all.
    if (!XGetWMNormalHints(display, window, &hints, &supplied))
        return std::nullopt;
    facts.has_min_size = hints.flags & PMinSize;
    facts.has_max_size = hints.flags & PMaxSize;
    facts.min_width = hints.min_width;
    facts.min_height = hints.min_height;
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, window, &attributes))
        return std::nullopt;
    facts.width = attributes.width;
    facts.height = attributes.height;
    facts.viewable = attributes.map_state == IsViewable;
    Window child;
    // Mapping the window's origin (0, 0) to the root window gives its position on the screen.
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &facts.x, &facts.y, &child);
    // The screen size is that of the display's default screen, which the centring check in the e2e
    // test relies on.
    facts.screen_width = DisplayWidth(display, DefaultScreen(display));
    facts.screen_height = DisplayHeight(display, DefaultScreen(display));
    return facts;
}

std::vector<X11Icon> X11Probe::icons(unsigned long window) {
    auto* display = m_state->display;
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::vector<X11Icon> images;
    // Up to 1 << 20 values of type CARDINAL are requested; a longer property is read only up to
    // that many.
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_ICON", False), 0, 1 << 20, False, XA_CARDINAL,
                           &type, &format, &count, &after, &data) != Success ||
        !data)
        return images;
    // Format 32 comes as an array of long, one value in each.
    auto const* values = reinterpret_cast<unsigned long const*>(data);
    // The property is a series of images, each a width, then a height, then width * height pixels.
    // One 32 x 32 image takes 2 + 1024 = 1026 values.
    for (unsigned long at = 0; format == 32 && at + 2 <= count;) {
        X11Icon image{static_cast<int>(values[at]), static_cast<int>(values[at + 1]), {}};
        auto const pixels = static_cast<unsigned long>(image.width) * static_cast<unsigned long>(image.height);
        at += 2;
        // An image whose pixels run past the data ends the parse, and the images before it are
        // kept.
        if (pixels > count - at)
            break;
        for (unsigned long index = 0; index < pixels; ++index)
            image.argb.push_back(static_cast<std::uint32_t>(values[at + index]));
        at += pixels;
        images.push_back(std::move(image));
    }
    // The property data belongs to Xlib and is freed once the images are copied out.
    XFree(data);
    return images;
}

void X11Probe::request_close(unsigned long window) {
    auto* display = m_state->display;
    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = window;
    close.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    close.xclient.format = 32;
    // WM_DELETE_WINDOW asks the window to close itself rather than destroying it, so the app's own
    // close handling runs.
    close.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    close.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &close);
    // Flushing sends the event at once instead of leaving it in Xlib's output buffer.
    XFlush(display);
}

} // namespace quelvarn::test
