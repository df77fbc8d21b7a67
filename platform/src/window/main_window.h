#pragma once
// The window `main` and its web view: size and title from the context, the app scheme, the page
// bridge, navigation limited to the app's origin, no file drops. Main thread only.

#include <memory>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <core/error.h>
#include <platform_window/app_context.h>
#include <platform_window/window_app.h>

#include "gobject_ptr.h"
#include "page_bridge.h"

namespace quelvarn::platform {

class MainWindow {
public:
    // Builds the window, starts loading the page into it and shows it; `context` must outlive it. The
    // page's requests and commands are served by the event loop, so none before it runs.
    static core::Result<std::unique_ptr<MainWindow>> create(AppContext const& context, WindowOptions options,
                                                            CommandHandler commands);
    ~MainWindow();
    MainWindow(MainWindow const&) = delete;
    MainWindow& operator=(MainWindow const&) = delete;

    // False once the window has been destroyed.
    bool is_open() const { return m_window != nullptr; }
    // Destroys the window; the event loop then ends.
    void close();
    void present();
    void set_title(std::string const& title);
    PageBridge& bridge() { return m_bridge; }

private:
    MainWindow(AppContext const& context, CommandHandler commands);
    void build(WindowOptions options);
    void load_start_page();

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);
    static void on_view_close(WebKitWebView*, gpointer);
    static void on_destroy(GtkWidget*, gpointer);

    AppContext const& m_context;
    PageBridge m_bridge;
    GObjectPtr<WebKitWebContext> m_web_context;
    GtkWindow* m_window = nullptr; // owned by GTK as a toplevel until destroyed
    WebKitWebView* m_view = nullptr;
};

} // namespace quelvarn::platform
