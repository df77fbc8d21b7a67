/*
 * Builds and runs the application's one window: a GTK toplevel holding a WebKit view whose web
 * context serves the app scheme and whose content manager carries the page bridge. create checks
 * the context, then build wires the view, the window, the bridge and the signal handlers, starts
 * the first load and shows the window. The static handlers get the MainWindow pointer: they keep
 * navigation on the app's origin, clear bridge listeners on each new document, and on destruction
 * null the widget pointers, detach the bridge and quit the GTK main loop.
 */
#include "main_window.h"

#include <core/log.h>

#include "log_targets.h"
#include "scheme_handler.h"
#include "shell_services.h"

namespace quelvarn::platform {

namespace {

#ifdef QUELVARN_WINDOW_AUTOMATION
// Answers every create-web-view request with the existing view, so an automation session drives
// this window instead of opening another.
WebKitWebView* on_automation_web_view(WebKitAutomationSession*, gpointer view) {
    return WEBKIT_WEB_VIEW(view);
}

// Describes the app to a new automation session and hands it the view that build passed as the
// signal's data.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
    auto* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "quelvarn");
    webkit_application_info_set_version(info, 1, 1, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_web_view), view);
}
#endif

// The context's PNG as the window's icon; a picture that cannot be decoded leaves the toolkit's own.
void set_window_icon(GtkWindow* window, std::string_view png) {
    // No picture given: nothing is logged and the toolkit's icon stays.
    if (png.empty())
        return;
    GError* error = nullptr;
    // If the loader cannot be made, `error` may already be set and the write is skipped.
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", &error));
    bool decoded = false;
    if (loader) {
        bool const written =
            gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<guchar const*>(png.data()), png.size(), &error);
        // A loader is closed also after a failed write, or it complains when it goes.
        decoded = gdk_pixbuf_loader_close(loader.get(), written ? &error : nullptr) && written;
    }
    // The pixbuf belongs to the loader, so it is not unreferenced here.
    auto* pixbuf = decoded ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
    if (!pixbuf) {
        // A decode can fail without a GError, in which case the log says "no picture".
        core::log_warn(kWindowLog, "cannot set the window icon", {{"error", error ? error->message : "no picture"}});
        if (error)
            g_error_free(error);
        return;
    }
    gtk_window_set_icon(window, pixbuf);
}
} // namespace

// Only stores the context and moves the handler into the bridge; every GTK and WebKit object is
// made later by build.
MainWindow::MainWindow(AppContext const& context, CommandHandler commands)
    : m_context(context)
    , m_bridge(context, std::move(commands)) {}

// Destroying the window still emits "destroy", so on_destroy runs during this destructor and also
// quits the GTK main loop.
MainWindow::~MainWindow() {
    if (m_window)
        gtk_widget_destroy(GTK_WIDGET(m_window));
}

core::Result<std::unique_ptr<MainWindow>> MainWindow::create(AppContext const& context, WindowOptions options,
                                                             CommandHandler commands) {
    // A zero or negative size or any missing callback is refused before any GTK or WebKit object
    // exists.
    if (context.window.width <= 0 || context.window.height <= 0 || !context.serve_asset ||
        !context.admit_shell_command || !context.admit_opener_url)
        return core::fail(core::CoreError::invalid_input("the application context is incomplete"));
    // The constructor is private, hence `new` rather than make_unique; the heap object keeps the
    // address that build hands to signal handlers when the pointer moves into the result.
    std::unique_ptr<MainWindow> window(new MainWindow(context, std::move(commands)));
    window->build(options);
    return window;
}

void MainWindow::build(WindowOptions options) {
    // The app scheme must be registered on the context before the view exists and loads its first
    // page.
    m_web_context.reset(webkit_web_context_new());
    register_app_scheme(m_web_context.get(), m_context);
    bool automation = false;
#ifdef QUELVARN_WINDOW_AUTOMATION
    // Without QUELVARN_WINDOW_AUTOMATION, `automation` stays false and options.automation is
    // ignored.
    automation = options.automation;
    webkit_web_context_set_automation_allowed(m_web_context.get(), automation);
#endif
    // This reference is dropped at the end of build, after the view was created with it and the
    // bridge attached to it.
    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    // Scripts on, developer tools off, no windows opened by scripts, no swipe gestures for back
    // and forward.
    auto* settings = webkit_settings_new_with_settings("enable-javascript", TRUE, "enable-developer-extras", FALSE,
                                                       "javascript-can-open-windows-automatically", FALSE,
                                                       "enable-back-forward-navigation-gestures", FALSE, nullptr);
    // Safe rendering turns hardware acceleration off entirely.
    if (options.safe_rendering)
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_web_context.get(),
                                          "user-content-manager", content.get(), "settings", settings,
                                          "is-controlled-by-automation", automation, nullptr));
    // Drops this function's reference once the view has been given the settings.
    g_object_unref(settings);
#ifdef QUELVARN_WINDOW_AUTOMATION
    if (automation)
        g_signal_connect(m_web_context.get(), "automation-started", G_CALLBACK(on_automation_started), m_view);
#endif

    m_window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_widget_set_name(GTK_WIDGET(m_window), m_context.window.label.c_str());
    gtk_window_set_title(m_window, m_context.window.title.c_str());
    gtk_window_set_default_size(m_window, static_cast<int>(m_context.window.width),
                                static_cast<int>(m_context.window.height));
    // Only the minimum size counts: the mask is GDK_HINT_MIN_SIZE, so the other zeroed fields are
    // ignored.
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(m_context.window.min_width);
    hints.min_height = static_cast<int>(m_context.window.min_height);
    gtk_window_set_geometry_hints(m_window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(m_window, GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(m_window, TRUE);

    // Attached before the first load, so the bridge script and message handler exist for the first
    // document.
    m_bridge.attach(content.get(), m_view, m_window);
    // Files dragged onto the window neither navigate nor reach the page as drops.
    gtk_drag_dest_unset(GTK_WIDGET(m_view));
    // Each handler receives `this`; the destructor destroys the window, and on_destroy nulls the
    // pointers, before the object goes.
    g_signal_connect(m_view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(m_view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(m_view, "close", G_CALLBACK(on_view_close), this);
    g_signal_connect(m_window, "destroy", G_CALLBACK(on_destroy), this);

    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
    // The page's processes take longest to start: they start before the window is drawn.
    load_start_page();
    // A missing or undecodable icon only logs a warning; the window is shown either way.
    set_window_icon(m_window, m_context.window_icon_png);
    gtk_widget_show_all(GTK_WIDGET(m_window));
    gtk_window_present(m_window);
}

// kStartAddress is copied into a std::string so WebKit gets a null-terminated address.
void MainWindow::load_start_page() {
    if (m_view)
        webkit_web_view_load_uri(m_view, std::string(kStartAddress).c_str());
}

// Destruction fires on_destroy, which ends the GTK main loop.
void MainWindow::close() {
    if (m_window)
        gtk_widget_destroy(GTK_WIDGET(m_window));
}

void MainWindow::present() {
    if (!m_window)
        return;
    // Deiconify and show bring back a minimized or hidden window before it is raised.
    gtk_window_deiconify(m_window);
    gtk_widget_show(GTK_WIDGET(m_window));
    gtk_window_present(m_window);
}

void MainWindow::set_title(std::string const& title) {
    if (m_window)
        gtk_window_set_title(m_window, title.c_str());
}

// Responses pass unchanged, and a plain navigation to the app's own address is allowed. Everything
// else is ignored; a user gesture that asks for a new window, or a link clicked with Control or
// Shift, also goes to the system browser when admit_opener_url agrees. A new-window request for an
// app address is ignored too, since only NAVIGATION_ACTION is checked. Example: a script
// redirecting to an outside address without a click is refused and logged.
gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
        return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_address(uri))
        return FALSE;
    // A link the user opens in a new window, or with Control or Shift held, goes to the browser
    // when the opener's scope admits it; nothing else leaves the app's origin.
    auto modifiers = webkit_navigation_action_get_modifiers(action);
    bool const wants_browser =
        webkit_navigation_action_is_user_gesture(action) && (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                                                             (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0);
    // Ignored before the browser opens, so the view never follows the link whatever
    // open_in_browser does.
    webkit_policy_decision_ignore(decision);
    if (wants_browser && self->m_context.admit_opener_url(uri)) {
        if (auto opened = open_in_browser(uri); !opened)
            core::log_warn(kWindowLog, "cannot open a link in the browser", {{"error", opened.error().display()}});
        // TRUE tells WebKit that the decision has been made here.
        return TRUE;
    }
    core::log_warn(kWindowLog, "refused to leave the app's origin", {{"uri", uri}});
    return TRUE;
}

// At commit the old document is gone, so its listener ids no longer point to anything.
void MainWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_COMMITTED)
        static_cast<MainWindow*>(data)->m_bridge.forget_listeners();
}

// The page asked to close: destroying the window runs on_destroy, which quits the main loop.
void MainWindow::on_view_close(WebKitWebView*, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    if (self->m_window)
        gtk_widget_destroy(GTK_WIDGET(self->m_window));
}

// Nulls the pointers so is_open turns false and close, present and set_title become no-ops,
// detaches the bridge so emit drops events, and ends gtk_main.
void MainWindow::on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    self->m_window = nullptr;
    self->m_view = nullptr;
    self->m_bridge.detach();
    gtk_main_quit();
}

} // namespace quelvarn::platform
