#pragma once
// The page↔native bridge: the injected bridge script, the script message handler with reply
// (`quelvarn`), the shell services behind the permission check, and event delivery. Lives on the
// main thread; replies and events from other threads are posted there.

#include <cstdint>
#include <map>
#include <string>

#include <webkit2/webkit2.h>

#include <platform/app_handle.h>
#include <platform_window/app_context.h>

#include "bridge_protocol.h"

namespace quelvarn::platform {

class PageBridge {
public:
    // `context` must outlive the bridge.
    PageBridge(AppContext const& context, CommandHandler commands);
    PageBridge(PageBridge const&) = delete;
    PageBridge& operator=(PageBridge const&) = delete;

    // Adds the bridge script (top frame, document start) and the message handler.
    void attach(WebKitUserContentManager* manager, WebKitWebView* view, GtkWindow* window);

    // The view is gone: events are dropped from now on.
    void detach() {
        m_view = nullptr;
        m_window = nullptr;
    }

    // Main thread: delivers an event when the page listens to it.
    void emit(std::string const& event, nlohmann::ordered_json const& payload);
    // A new document starts with no listeners.
    void forget_listeners() { m_listeners.clear(); }

private:
    static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                               gpointer self);
    void dispatch(BridgeRequest request, ReplyFn reply);
    void dispatch_shell(std::string const& command, nlohmann::json const& args, ReplyFn reply);
    bool has_listener(std::string const& event) const;

    AppContext const& m_context;
    CommandHandler m_commands;
    WebKitWebView* m_view = nullptr;
    GtkWindow* m_window = nullptr;
    std::map<std::uint64_t, std::string> m_listeners;
    std::uint64_t m_next_listener = 1;
};

} // namespace quelvarn::platform
