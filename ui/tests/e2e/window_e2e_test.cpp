// Drives the real window under an X server (Xvfb): its X11 facts and close through Xlib, and the
// page through WebKitWebDriver. Needs DISPLAY and WebKitWebDriver on PATH; scripts/e2e sets both.
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "x11_probe.h"
#include <test_support/driver_session.h>

#include "test_paths.h"

namespace quelvarn {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::Child;
using test::DriverSession;

// The test app's path comes from the build as a macro.
constexpr char const* kApp = QUELVARN_WINDOW_TEST_APP;
// The test app sets this title in its setup hook from core::product_version, so it must track the
// product version; AppInfoAnswersWithTheRecord expects the same version.
constexpr std::string_view kVersionedTitle = "Quelvarn 1.1.0-beta.4";

TEST(WindowOnX11, OpensCentredWithItsSizeLimitsAndClosesThroughTheExitHandling) {
    test::TempDir folder;
    auto log = folder / "window.log";
    // --safe-rendering only changes how the page is drawn; the window must come up the same.
    Child app({kApp, "--safe-rendering"}, log);
    // A non-positive pid means the app never started, and nothing later could find its window.
    ASSERT_GT(app.pid(), 0);
    test::X11Probe x11;
    // Without a display, no X11 check below can run.
    ASSERT_TRUE(x11.connected()) << "no X display";

    // The versioned title appears once the setup hook has run.
    auto window = x11.wait_for_window(kVersionedTitle, test::kPatience);
    // An absent title means either the window never appeared or the setup hook did not run before
    // the deadline.
    ASSERT_TRUE(window) << "no window titled " << kVersionedTitle;
    // The facts combine the window manager size hints with the window's own geometry, read once at
    // this moment.
    auto facts = x11.facts(*window);
    ASSERT_TRUE(facts);
    EXPECT_TRUE(facts->has_min_size);
    EXPECT_EQ(facts->min_width, 640);
    EXPECT_EQ(facts->min_height, 520);
    // No maximum size hint means the window may grow without limit.
    EXPECT_FALSE(facts->has_max_size);
    EXPECT_EQ(facts->width, 1180);
    EXPECT_EQ(facts->height, 780);
    EXPECT_TRUE(facts->viewable);
    // Centring uses integer division. On a 1920 x 1080 screen the window should sit at x = (1920 -
    // 1180) / 2 = 370 and y = (1080 - 780) / 2 = 150.
    EXPECT_EQ(facts->x, (facts->screen_width - 1180) / 2);
    EXPECT_EQ(facts->y, (facts->screen_height - 780) / 2);

    // The default icon, 32 x 32: a rounded tile (its corner left clear) holding a white speech bubble.
    auto icons = x11.icons(*window);
    // The icon property may carry several sizes; only the 32 x 32 image is checked.
    auto found = std::ranges::find_if(icons, [](auto const& image) { return image.width == 32 && image.height == 32; });
    ASSERT_NE(found, icons.end()) << icons.size() << " icon images, none of 32 x 32";
    auto const& icon = *found;
    // Pixels are stored row by row, so (x, y) is at y * 32 + x. Each value is ARGB with the alpha
    // in the top byte.
    auto pixel = [&](int x, int y) { return icon.argb[static_cast<std::size_t>(y * 32 + x)]; };
    EXPECT_EQ(pixel(0, 0) >> 24, 0u);               // outside the rounded corner
    EXPECT_EQ(pixel(8, 12), 0xFFFFFFFFu);           // the bubble
    EXPECT_EQ(pixel(16, 2) >> 24, 0xFFu);           // the tile, opaque
    // The low 24 bits are the colour; anything other than pure white counts as coloured.
    EXPECT_NE(pixel(16, 2) & 0xFFFFFFu, 0xFFFFFFu); // and coloured

    // The probe sends the window manager's delete request, the same message a close button would
    // send.
    x11.request_close(*window);
    auto status = app.wait_for_exit(test::kPatience);
    ASSERT_TRUE(status) << "the window did not exit after being closed";
    // A close must end the app with status 0.
    EXPECT_EQ(*status, 0);
    auto text = core::read_file(log).value_or("");
    auto loop_ended = text.find("the event loop ended; running the exit handling");
    auto exit_ran = text.find("exit handling ran");
    ASSERT_NE(loop_ended, std::string::npos) << text;
    ASSERT_NE(exit_ran, std::string::npos) << text;
    // The log must show the loop ending before the exit hook runs, so the exit handling comes
    // after the loop and not instead of it.
    EXPECT_LT(loop_ended, exit_ran);
}

// ---- WebKitWebDriver: the page inside the window ----

TEST(WindowOnX11, RequestedExitEndsTheLoopWithItsStatusAfterTheExitHandling) {
    // Here the setup hook calls request_exit(3) before the window is used.
    test::TempDir folder;
    auto log = folder / "window.log";
    Child app({kApp, "--exit-in-setup", "3"}, log);
    auto status = app.wait_for_exit(test::kPatience);
    ASSERT_TRUE(status) << "the window did not exit";
    // The status passed to request_exit becomes the process exit status.
    EXPECT_EQ(*status, 3);
    // The exit hook still runs when the exit is requested from setup.
    EXPECT_NE(core::read_file(log).value_or("").find("exit handling ran"), std::string::npos);
}

// The window over the test page with a stub command handler, one session for the whole suite.
class PageTest : public ::testing::Test {
protected:
    // One app and driver serve every PageTest. State one test leaves in the page, such as
    // listeners or the URL, carries over to the next.
    static void SetUpTestSuite() { s_driver = new DriverSession(kApp); }
    static void TearDownTestSuite() {
        delete s_driver;
        s_driver = nullptr;
    }
    // A session that failed to start fails each test on its own, with the driver's log attached.
    void SetUp() override { ASSERT_TRUE(s_driver->started()) << s_driver->log(); }

    static json post(std::string const& path, json const& body) { return s_driver->post(path, body); }
    static json get(std::string const& path) { return s_driver->get(path); }
    static std::string session_path(std::string_view rest) { return s_driver->session_path(rest); }
    static json run_async(std::string const& body, json args = json::array()) {
        return s_driver->run_async(body, std::move(args));
    }
    static json invoke(std::string const& command, json args = json::object()) {
        return s_driver->invoke(command, std::move(args));
    }

    static DriverSession* s_driver;
};

// The suite setup fills this pointer in; it stays null outside the suite.
DriverSession* PageTest::s_driver = nullptr;

TEST_F(PageTest, PageLoadsFromTheAppOriginAndItsScriptRuns) {
    // The page is served from the app's own scheme and host, not from a file or network address.
    EXPECT_EQ(get(session_path("/url")), "quelvarn://localhost/");
    EXPECT_EQ(get(session_path("/title")), "Quelvarn test page");
    // The page's script marks the body when it runs, so this proves the script was allowed under
    // the policy.
    EXPECT_EQ(s_driver->run_sync("return document.body.dataset.scriptRan"), "yes");
}

TEST_F(PageTest, AppInfoAnswersWithTheRecord) {
    // The stub handler in the test app builds this reply.
    auto reply = invoke("app_info");
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
    EXPECT_EQ(reply["ok"]["name"], "Quelvarn");
    EXPECT_EQ(reply["ok"]["version"], "1.1.0-beta.4");
    EXPECT_EQ(reply["ok"]["schema_version"], 3);
}

// A command can fail in two shapes. A CommandError arrives as an object with a code and a message;
// everything else arrives as a plain string.
TEST_F(PageTest, FailuresReachThePageInTheirTwoShapes) {
    struct Case {
        std::string command;
        json args;
        std::string want; // a CommandError's code, or a piece of the plain text
        bool command_error;
    };
    // The shell cases exercise admit_shell_command and admit_url. clipboard.read_text and
    // window.set_title have no entry in the permission table, so they are denied.
    // window.inner_size is granted but then reported as unsupported. The file: and mailto:
    // addresses match neither opener allow pattern. dialog.message gets past the permission check
    // and fails on its missing argument.
    Case const cases[] = {
        {"fail", json::object(), "not_found", true},
        {"no_such_command", json::object(), "unknown command no_such_command", false},
        {"drop_reply", json::object(), "drop_reply ended without an answer", false},
        {"app_info", json::array({1}), "must be an object", false},
        {"shell:clipboard.read_text", json::object(), "permission denied: the shell command clipboard.read_text",
         false},
        {"shell:window.set_title", {{"title", "x"}}, "permission denied: the shell command window.set_title", false},
        {"shell:window.inner_size", json::object(), "unsupported: the shell command window.inner_size", false},
        {"shell:opener.open_url", {{"url", "file:///etc/passwd"}}, "the address file:///etc/passwd is outside", false},
        {"shell:opener.open_url", {{"url", "mailto:a@example.com"}}, "the address mailto:a@example.com", false},
        {"shell:dialog.message", {{"kind", "info"}}, "the argument message is missing", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        auto reply = invoke(c.command, c.args);
        ASSERT_TRUE(reply.contains("err")) << reply.dump();
        if (c.command_error) {
            // The message is the CoreError's text as formatted for the page, with its kind in
            // front.
            EXPECT_EQ(reply["err"].value("code", ""), c.want);
            EXPECT_EQ(reply["err"].value("message", ""), "not found: no such thing");
        } else {
            ASSERT_TRUE(reply["err"].is_string()) << reply.dump();
            EXPECT_NE(reply["err"].get<std::string>().find(c.want), std::string::npos) << reply.dump();
        }
    }
}

// Each emit_from_worker batch numbers its events from 0. So the kept listener sees 0 to 39 and
// then 0 to 4, 45 in all, which the check at the end reads as i % 40.
TEST_F(PageTest, EventsFromAWorkerThreadArriveInOrderUntilUnlistened) {
    // Two listeners: the first is dropped after the first 40 events; the second stays, so that once it
    // has the 5 after them, whatever the dropped one would still be handed has come too.
    auto listening = run_async(R"js(
        const bridge = window.__QUELVARN_BRIDGE__;
        window.__ticks = { dropped: [], kept: [] };
        Promise.all([
          bridge.listen("test://tick", (m) => window.__ticks.dropped.push([m.event, m.payload.index])),
          bridge.listen("test://tick", (m) => window.__ticks.kept.push(m.payload.index)),
        ]).then(([unlisten]) => { window.__unlisten = unlisten; done(true); }, (e) => done({ error: e }));
    )js");
    ASSERT_EQ(listening, true) << listening.dump();
    // The stub replies only after its worker thread has emitted every event, though delivery to
    // the page can still lag behind.
    ASSERT_TRUE(invoke("emit_from_worker", {{"count", 40}}).contains("ok"));
    ASSERT_EQ(s_driver->wait_for("window.__ticks.kept.length === 40"), true)
        << s_driver->run_sync("return window.__ticks").dump();
    // The first listen's unlisten is called, so only the first listener is dropped.
    s_driver->run_sync("window.__unlisten(); return null;");
    ASSERT_TRUE(invoke("emit_from_worker", {{"count", 5}}).contains("ok"));
    ASSERT_EQ(s_driver->wait_for("window.__ticks.kept.length === 45"), true)
        << s_driver->run_sync("return window.__ticks").dump();
    auto const seen = s_driver->run_sync("return window.__ticks");
    ASSERT_EQ(seen["dropped"].size(), 40u) << seen.dump();
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(seen["dropped"][i], json({"test://tick", i}));
    for (int i = 0; i < 45; ++i)
        EXPECT_EQ(seen["kept"][i], i % 40);
}

// The script tries both kinds of code the policy forbids: a script element with inline text, and
// an indirect eval.
TEST_F(PageTest, PolicyBlocksInlineAndEvaluatedScript) {
    // An inline script that is let in runs as it is added; the report of a refused one comes later.
    auto outcome = s_driver->run_sync(R"js(
        window.__violations = [];
        document.addEventListener("securitypolicyviolation", (e) => window.__violations.push(e.violatedDirective));
        const script = document.createElement("script");
        script.textContent = "window.__inlineRan = true;";
        document.body.appendChild(script);
        let evaluated = "ran";
        try { (0, eval)("1 + 1"); } catch (e) { evaluated = e.name; }
        return { inlineRan: window.__inlineRan === true, evaluated };
    )js");
    EXPECT_EQ(outcome["inlineRan"], false) << outcome.dump();
    EXPECT_EQ(outcome["evaluated"], "EvalError") << outcome.dump();
    // wait_for returns the value of the expression once it is truthy, here the first violated
    // directive.
    auto const violation = s_driver->wait_for("window.__violations[0]");
    ASSERT_TRUE(violation.is_string()) << violation.dump();
    EXPECT_NE(violation.get<std::string>().find("script-src"), std::string::npos) << violation.dump();
}

// A local HTTP server counts every request that reaches it, so a block by the policy can be told
// apart from a failed connection.
TEST_F(PageTest, NothingLoadsFromAnotherOriginButTheOwnOriginDoes) {
    httplib::Server server;
    std::atomic<int> hits{0};
    server.Get(".*", [&](httplib::Request const&, httplib::Response& response) {
        ++hits;
        response.set_content("hello", "text/plain");
    });
    // Binding to any free port keeps parallel runs from colliding.
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    // A stop before the listener runs would be lost and leave the join below waiting for good.
    EXPECT_TRUE(test::eventually([&] { return server.is_running(); }, test::kPatience));
    std::string outside = "http://127.0.0.1:" + std::to_string(port) + "/";

    // The outside address reaches the script as arguments[0]. The script also fetches the page and
    // a script file to read the policy headers they come with.
    auto outcome = run_async(R"js(
        const outside = arguments[0];
        const result = {};
        const image = new Image();
        const imageDone = new Promise((r) => { image.onload = () => r("loaded"); image.onerror = () => r("blocked"); });
        image.src = outside + "picture.png";
        Promise.all([
          fetch(outside).then(() => "fetched", () => "blocked"),
          imageDone,
          fetch("/").then((r) => r.headers.get("content-security-policy")),
          fetch("/assets/app.js").then((r) => r.headers.get("content-security-policy")),
        ]).then(([fetched, image, pagePolicy, scriptPolicy]) =>
          done({ fetched, image, pagePolicy, scriptPolicy }), (e) => done({ error: String(e) }));
    )js",
                             json::array({outside}));
    // The server is stopped only after the page has answered, so any request it made would already
    // have been counted.
    server.stop();
    serving.join();
    EXPECT_EQ(outcome["fetched"], "blocked") << outcome.dump();
    EXPECT_EQ(outcome["image"], "blocked") << outcome.dump();
    // Zero hits shows the page never sent the requests, rather than sending them and failing.
    EXPECT_EQ(hits.load(), 0);
    ASSERT_TRUE(outcome["pagePolicy"].is_string()) << outcome.dump();
    auto policy = outcome["pagePolicy"].get<std::string>();
    // The page's policy carries script hashes after 'self', as assemble_content_security_policy
    // builds it.
    EXPECT_NE(policy.find("script-src 'self' 'sha256-"), std::string::npos) << policy;
    EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << policy;
    // Only the page response carries the policy header; the script file comes without one.
    EXPECT_TRUE(outcome["scriptPolicy"].is_null()) << outcome.dump();
}

// Navigating to an unknown path inside the app's origin loads the same page, and its bridge still
// answers commands.
TEST_F(PageTest, UnknownPathsServeThePageAndNavigationStaysHome) {
    post(session_path("/url"), {{"url", "quelvarn://localhost/no/such/path"}});
    EXPECT_EQ(get(session_path("/url")), "quelvarn://localhost/no/such/path");
    EXPECT_EQ(get(session_path("/title")), "Quelvarn test page");
    EXPECT_TRUE(invoke("app_info").contains("ok"));

    // The page may not take the window to another origin: once the window has said that it refused,
    // the page is where it was.
    s_driver->run_sync("window.location.href = 'https://example.com/'; return null;");
    // The refusal is only visible in the app log, so the test waits for it before reading the URL.
    EXPECT_TRUE(test::eventually(
        [] { return s_driver->log().find("refused to leave the app's origin") != std::string::npos; }, test::kPatience))
        << s_driver->log();
    EXPECT_EQ(get(session_path("/url")), "quelvarn://localhost/no/such/path");
}

// WebDriver asks for a size below the window's minimum.
TEST_F(PageTest, WindowCannotShrinkBelowItsMinimum) {
    post(session_path("/window/rect"), {{"width", 300}, {"height", 200}});
    // The request is carried out as far as the window allows: it shrinks to its minimum, and no further.
    json rect;
    // The loop just polls until the window settles; the asserts below report what it reached if it
    // never settled.
    test::eventually(
        [&] {
            rect = get(session_path("/window/rect"));
            return rect.is_object() && rect["width"] == 640 && rect["height"] == 520;
        },
        test::kPatience);
    ASSERT_TRUE(rect.is_object()) << rect.dump();
    EXPECT_EQ(rect["width"], 640) << rect.dump();
    EXPECT_EQ(rect["height"], 520) << rect.dump();
}

// The shipped page must boot under the policy.
TEST(RealPage, BootsUnderThePolicy) {
    // This is the same window over the shipped page rather than the test page.
    DriverSession driver(QUELVARN_WINDOW_PAGE_APP);
    ASSERT_TRUE(driver.started()) << driver.log();
    // A rendered root element shows the page's own scripts ran under the policy.
    auto const rendered = driver.wait_for("document.getElementById('root')?.childElementCount > 0");
    auto booted =
        driver.run_sync("return { sheets: document.styleSheets.length, bridge: typeof window.__QUELVARN_BRIDGE__ };");
    EXPECT_EQ(rendered, true) << booted.dump();
    // At least one stylesheet shows the page's styles loaded under style-src.
    EXPECT_GE(booted["sheets"].get<int>(), 1) << booted.dump();
    EXPECT_EQ(booted["bridge"], "object") << booted.dump();
}

} // namespace
} // namespace quelvarn
