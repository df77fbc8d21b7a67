/*
 * Serves the app's custom scheme from AppContext::serve_asset. register_app_scheme installs
 * on_app_request with the context as data and marks the scheme secure and CORS-enabled. Each
 * request is checked against the app's address, its path served, and the body streamed back with
 * status 200, its content type and any security policy; every failure finishes the request with an
 * error.
 */
#include "scheme_handler.h"

#include <string>

#include <libsoup/soup.h>

#include <core/log.h>

#include "gobject_ptr.h"
#include "log_targets.h"

namespace quelvarn::platform {

namespace {

// Every failure reaches WebKit as G_IO_ERROR_NOT_FOUND carrying the given text.
void finish_with_error(WebKitURISchemeRequest* request, std::string const& text) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
    auto const& context = *static_cast<AppContext const*>(data);
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    // An address of the scheme outside the app's origin is refused before any asset lookup.
    if (!is_app_address(uri)) {
        core::log_warn(kSchemeLog, "refused a request outside the app's origin", {{"uri", uri}});
        finish_with_error(request, "not the application's origin");
        return;
    }
    char const* path = webkit_uri_scheme_request_get_path(request);
    // An empty or missing path is served as "/", the root document.
    auto served = context.serve_asset(path && *path ? path : "/");
    if (!served) {
        core::log_error(kSchemeLog, "cannot serve a page file",
                        {{"path", path ? path : ""}, {"error", served.error().display()}});
        finish_with_error(request, served.error().display());
        return;
    }
    // The size is read before the body is moved away.
    auto size = static_cast<gint64>(served->body.size());
    // GBytes takes the body over; the stream and the response keep it alive while WebKit reads.
    auto* body = new std::string(std::move(served->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer text) { delete static_cast<std::string*>(text); }, body);
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    // The stream holds the bytes, so this reference can go.
    g_bytes_unref(bytes);
    GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    webkit_uri_scheme_response_set_content_type(response.get(), served->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
    if (served->content_security_policy)
        soup_message_headers_append(headers, "Content-Security-Policy", served->content_security_policy->c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}
// Only std::exception is caught here; any other exception leaves the request unfinished.
void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
    try {
        serve_request(request, data);
    } catch (std::exception const& error) {
        finish_with_error(request, error.what());
    }
}
} // namespace

void register_app_scheme(WebKitWebContext* web_context, AppContext const& context) {
    std::string scheme(kAppScheme);
    // const_cast only to fit gpointer; serve_request reads the context back as const.
    webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), on_app_request,
                                           const_cast<AppContext*>(&context), nullptr);
    auto* security = webkit_web_context_get_security_manager(web_context);
    // Secure so the page counts as a secure context; CORS-enabled so module scripts and fetches to
    // its own origin load.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

} // namespace quelvarn::platform
