// The floor of the window's start: a bare WebKitGTK window of the program's size that serves the page
// this build embeds from memory under the program's scheme, with a stub of the page bridge, and
// nothing else. The page's files are read into memory before anything of GTK starts. When the page's
// first `app_info` call arrives, it writes "the interface is ready" to standard error, as the program
// logs it at the same moment, and goes on running until it is ended.
//
//   startup_window_floor <page folder>     (the folder holding index.html and assets/)

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

namespace fs = std::filesystem;

std::map<std::string, std::string> g_files; // "/index.html" → bytes
bool g_ready = false;

// Enough of the program's bridge for the page to boot and call the native side.
constexpr char kBridgeStub[] = R"js((() => {
  const channel = window.webkit.messageHandlers.quelvarn;
  let nextId = 1;
  const invoke = (command, args) =>
    channel.postMessage({ id: nextId++, command: String(command), args: args === undefined ? {} : args })
      .then(() => new Promise(() => {}));
  const listen = async () => () => {};
  window.__QUELVARN_BRIDGE__ = Object.freeze({ invoke, listen, __emit: () => {} });
})();)js";

char const* content_type(std::string const& path) {
    if (path.ends_with(".html"))
        return "text/html";
    if (path.ends_with(".js"))
        return "text/javascript";
    if (path.ends_with(".css"))
        return "text/css";
    return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    auto found = g_files.find(path);
    if (found == g_files.end())
        found = g_files.find("/index.html");
    auto const& body = found->second;
    GInputStream* stream = g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body.size()), content_type(found->first));
    g_object_unref(stream);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
    JSCValue* command = jsc_value_object_get_property(message, "command");
    char* name = jsc_value_to_string(command);
    if (!g_ready && std::string(name) == "app_info") {
        g_ready = true;
        std::fputs("the interface is ready\n", stderr);
        std::fflush(stderr);
    }
    g_free(name);
    g_object_unref(command);
    JSCValue* answer = jsc_value_new_null(jsc_value_get_context(message));
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
}

bool read_page(fs::path const& folder) {
    std::error_code error;
    for (auto const& entry : fs::recursive_directory_iterator(folder, error)) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream file(entry.path(), std::ios::binary);
        g_files["/" + entry.path().lexically_relative(folder).generic_string()] =
            std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    return !error && g_files.contains("/index.html");
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || !read_page(argv[1])) {
        std::fprintf(stderr, "usage: startup_window_floor <page folder holding index.html>\n");
        return 2;
    }
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "quelvarn", serve, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "quelvarn");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "quelvarn");

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* stub = webkit_user_script_new(kBridgeStub, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, stub);
    webkit_user_script_unref(stub);
    g_signal_connect(content, "script-message-with-reply-received::quelvarn", G_CALLBACK(on_message), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "quelvarn", nullptr);

    GtkWidget* view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1180, 780);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "quelvarn://localhost/");
    gtk_main();
    return 0;
}
