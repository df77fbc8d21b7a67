#pragma once
// Checks of what a person sees in the window, shared by the window suites: whether a control is on
// screen, whether a text is in view whole, whether the page itself scrolls, and the smallest window the
// configuration allows; and
// pressing a control as a person does, once it can be used.

#include <string>

#include <gtest/gtest.h>

#include <test_support/driver_session.h>
#include <test_support/eventually.h>

namespace quelvarn::test {

// {inside, topmost, box}: whether the first element matching `css` has its whole box inside the
// viewport, and whether it (or what holds it) is the topmost element at its middle, so that nothing
// covers it. null when there is no such element.
inline nlohmann::json on_screen(DriverSession& d, std::string const& css) {
    return d.run_sync("const e = document.querySelector(" + nlohmann::json(css).dump() + R"js();
        if (!e) return null;
        const box = e.getBoundingClientRect();
        const top = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
        return {
          inside: box.width > 0 && box.height > 0 && box.top >= 0 && box.left >= 0 &&
                  box.bottom <= window.innerHeight && box.right <= window.innerWidth,
          topmost: !!top && (e.contains(top) || top.contains(e)),
          box: [box.left, box.top, box.right, box.bottom, window.innerWidth, window.innerHeight],
        };
    )js");
}

// Expects the element to come on screen, with what the page shows when it does not: a scroll into view,
// or the layout after a resize or after data arrived, may take a render or two after what the test
// waited for.
inline void expect_on_screen(DriverSession& d, std::string const& css) {
    nlohmann::json seen;
    eventually(
        [&] {
            seen = on_screen(d, css);
            return seen.is_object() && seen["inside"] == true && seen["topmost"] == true;
        },
        kPatience);
    ASSERT_TRUE(seen.is_object()) << css << " is not there: " << d.run_sync("return document.body.innerText").dump();
    EXPECT_EQ(seen["inside"], true) << css << " " << seen.dump();
    EXPECT_EQ(seen["topmost"], true) << css << " " << seen.dump();
}

// Expects the whole box of the first element matching `css` in view, with nothing of it cut off by the
// window or by a box that scrolls or clips it: a line that is there only when scrolled to is not in view.
// Waited for, as the layout settles after the element shows.
inline void expect_whole_in_view(DriverSession& d, std::string const& css) {
    auto cut = d.wait_until("(() => { const e = document.querySelector(" + nlohmann::json(css).dump() + R"js();
        if (!e) return "not there";
        const box = e.getBoundingClientRect();
        if (box.width <= 0 || box.height <= 0) return "not shown";
        const outside = (edge) => box.top < edge.top - 0.5 || box.left < edge.left - 0.5 ||
                                  box.bottom > edge.bottom + 0.5 || box.right > edge.right + 0.5;
        if (outside({ top: 0, left: 0, bottom: window.innerHeight, right: window.innerWidth }))
          return `outside the window: ${JSON.stringify(box)}`;
        for (let up = e.parentElement; up; up = up.parentElement) {
          if (getComputedStyle(up).overflowY === "visible" && getComputedStyle(up).overflowX === "visible") continue;
          const inner = up.getBoundingClientRect();
          const edge = { top: inner.top + up.clientTop, left: inner.left + up.clientLeft,
                         bottom: inner.top + up.clientTop + up.clientHeight,
                         right: inner.left + up.clientLeft + up.clientWidth };
          if (outside(edge)) return `cut by ${up.className}: ${JSON.stringify(box)} in ${JSON.stringify(edge)}`;
        }
        return null;
    })())js",
                            [](nlohmann::json const& seen) { return seen.is_null(); });
    EXPECT_TRUE(cut.is_null()) << css << " " << cut.dump() << "\n"
                               << d.run_sync("return document.body.innerText").dump();
}

// The page itself never scrolls: it is no taller than the window and has not been scrolled, once the
// view's layout has settled.
inline void expect_page_fixed(DriverSession& d) {
    auto page = d.wait_until("(s => [s.scrollHeight, s.scrollTop, window.innerHeight])(document.scrollingElement)",
                             [](nlohmann::json const& seen) {
                                 return seen.is_array() && seen[0].get<double>() <= seen[2].get<double>() &&
                                        seen[1].get<double>() == 0.0;
                             });
    ASSERT_TRUE(page.is_array()) << page.dump();
    EXPECT_LE(page[0].get<double>(), page[2].get<double>()) << "the page is taller than the window " << page.dump();
    EXPECT_EQ(page[1].get<double>(), 0.0) << "the page was scrolled " << page.dump();
}

// Presses the first control matching `css` once it is there and enabled; fails the test with what
// stood in the way, and the page's text, when it never is.
inline void press(DriverSession& d, std::string const& css) {
    auto const refusal = d.click_when_enabled(css);
    ASSERT_TRUE(refusal.is_null()) << refusal.dump() << "\n" << d.run_sync("return document.body.innerText").dump();
}

// The window resized to width × height, waited for (the page then has that size, give or take its frame).
inline void use_window_size(DriverSession& d, int width, int height) {
    d.post(d.session_path("/window/rect"), {{"width", width}, {"height", height}});
    auto const settled = "window.innerWidth <= " + std::to_string(width) + " && window.innerWidth > " +
                         std::to_string(width - 40) + " && window.innerHeight <= " + std::to_string(height) +
                         " && window.innerHeight > " + std::to_string(height - 60);
    ASSERT_EQ(d.wait_for(settled), true) << d.get(d.session_path("/window/rect")).dump();
}

// The text a person reads in every element matching `css`, without what "Technical details" folds away
// (the back end's own English), joined by " | ".
inline std::string text_outside_details(DriverSession& d, std::string const& css) {
    auto text =
        d.run_sync("return [...document.querySelectorAll(" + nlohmann::json(css).dump() + R"js()].map((notice) => {
            const copy = notice.cloneNode(true);
            copy.querySelectorAll("details").forEach((details) => details.remove());
            return copy.textContent;
          }).join(" | ");)js");
    return text.is_string() ? text.get<std::string>() : "";
}

// The smallest window the configuration allows (640×520), waited for.
inline void use_smallest_window(DriverSession& d) {
    d.post(d.session_path("/window/rect"), {{"width", 640}, {"height", 520}});
    ASSERT_EQ(d.wait_for("window.innerWidth <= 640 && window.innerHeight <= 520"), true)
        << d.get(d.session_path("/window/rect")).dump();
}

} // namespace quelvarn::test
