/*
 * Connects the page's script messages to native commands and delivers events back to the page.
 * attach injects the bridge script, registers the reply-capable handler and keeps the view and
 * window. on_message parses each message, wraps WebKit's reply handle in a shared PendingReply and
 * passes a ReplyFn to dispatch. dispatch sends shell commands to the admission check and
 * dispatch_shell, and other commands from local pages to the app's handler. The listener map,
 * filled by event.listen, decides which events emit delivers.
 */
#include "page_bridge.h"

#include <atomic>
#include <memory>

#include <fmt/format.h>

#include <core/log.h>
#include <core/text.h>

#include "bridge_script.h"
#include "gobject_ptr.h"
#include "log_targets.h"
#include "main_thread.h"
#include "shell_services.h"

namespace quelvarn::platform {

namespace {

// Sends the reply envelope to the page as one JS string; the JSCValue is released once handed
// over.
void send_reply(WebKitScriptMessageReply* reply, JSCContext* context, CommandReply const& answer) {
    GObjectPtr<JSCValue> value(jsc_value_new_string(context, reply_envelope(answer).c_str()));
    webkit_script_message_reply_return_value(reply, value.get());
}

// One page call's reply handle: answered once, on the main thread; a call whose handler drops it
// unanswered still settles the page's promise.
class PendingReply {
public:
    // Takes its own references on the reply and the JS context so both outlive the signal handler
    // that created them.
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context, std::string command)
        : m_reply(webkit_script_message_reply_ref(reply))
        , m_context(JSC_CONTEXT(g_object_ref(context)))
        , m_command(std::move(command)) {}
    PendingReply(PendingReply const&) = delete;
    PendingReply& operator=(PendingReply const&) = delete;

    // Can run on any thread, wherever the last ReplyFn copy is dropped, so the fields are copied
    // and all WebKit work is posted to the main thread. A call never answered still gets a
    // failure; a command named foo gets "foo ended without an answer".
    ~PendingReply() {
        auto* reply = m_reply;
        auto* context = m_context;
        // An answer posted from another thread holds `self`, so this destructor runs only after
        // that send is done.
        bool const answered = m_answered.load();
        std::string command = std::move(m_command);
        post_to_main([reply, context, answered, command] {
            if (!answered)
                send_reply(reply, context, framework_failure(fmt::format("{} ended without an answer", command)));
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }

    void answer(std::shared_ptr<PendingReply> const& self, CommandReply reply) {
        // exchange lets the first answer win, even when two threads answer at once.
        if (m_answered.exchange(true)) {
            core::log_debug(kBridgeLog, "a second reply to one call was dropped", {{"command", m_command}});
            return;
        }
        // On the main thread (every synchronous command, and the pool's replies, which the dispatcher
        // posts there) the reply goes out at once rather than one turn of the loop later.
        if (on_main_thread()) {
            send_reply(m_reply, m_context, reply);
            return;
        }
        // Capturing `self` keeps the reply and context references alive until the posted send
        // runs.
        post_to_main([self, reply = std::move(reply)] { send_reply(self->m_reply, self->m_context, reply); });
    }

private:
    WebKitScriptMessageReply* m_reply;
    JSCContext* m_context;
    std::string m_command;
    std::atomic<bool> m_answered{false};
};

// Turns a core error into a failed reply carrying its display text.
CommandReply refusal(core::CoreError const& error) {
    return framework_failure(error.display());
}
} // namespace

PageBridge::PageBridge(AppContext const& context, CommandHandler commands)
    : m_context(context)
    , m_commands(std::move(commands)) {}

// The view and window are kept for dispatch and emit; detach nulls them again.
void PageBridge::attach(WebKitUserContentManager* manager, WebKitWebView* view, GtkWindow* window) {
    m_view = view;
    m_window = window;
    std::string source(kBridgeScript);
    auto* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
    // Connected before the handler is registered, on the signal detailed with the handler's name,
    // with `this` as data.
    g_signal_connect(manager, "script-message-with-reply-received::quelvarn", G_CALLBACK(on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, kBridgeHandlerName, nullptr);
}

gboolean PageBridge::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                gpointer data) {
    auto* self = static_cast<PageBridge*>(data);
    // A failed JSON conversion is parsed as empty text.
    GCharPtr text{jsc_value_to_json(message, 0)};
    auto request = parse_bridge_request(text ? text.get() : "");
    // A PendingReply is made even for a request that does not parse, so every message settles its
    // promise; without a command the label is "a bridge message".
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message),
                                                  request ? request->command : std::string("a bridge message"));
    // Each copy of `answer` shares `pending`, which lives as long as any handler keeps a copy.
    ReplyFn answer = [pending](CommandReply value) { pending->answer(pending, std::move(value)); };
    if (!request) {
        answer(refusal(request.error()));
        return TRUE;
    }
    try {
        // An exception from a synchronous handler becomes a failed reply; if the handler had
        // already answered, answer drops this second reply.
        self->dispatch(std::move(*request), answer);
    } catch (std::exception const& error) {
        answer(framework_failure(fmt::format("the command failed unexpectedly: {}", error.what())));
    } catch (...) {
        answer(framework_failure("the command failed unexpectedly"));
    }
    // The message is handled here and always gets a reply, now or later.
    return TRUE;
}

void PageBridge::dispatch(BridgeRequest request, ReplyFn reply) {
    // The origin comes from the view's current address; no address counts as Remote.
    char const* uri = webkit_web_view_get_uri(m_view);
    auto origin = uri && is_app_address(uri) ? CallOrigin::Local : CallOrigin::Remote;
    // Shell calls are allowed from either origin when admit_shell_command admits them for this
    // window's label and origin; the check sees the name without the prefix.
    if (request.command.starts_with(kShellPrefix)) {
        auto command = request.command.substr(kShellPrefix.size());
        if (auto admitted = m_context.admit_shell_command(command, m_context.window.label, origin); !admitted) {
            core::log_warn(kBridgeLog, "refused a shell call", {{"command", command}});
            reply(refusal(admitted.error()));
            return;
        }
        dispatch_shell(command, request.args, std::move(reply));
        return;
    }
    // App commands come only from the app's own pages.
    if (origin != CallOrigin::Local) {
        core::log_warn(kBridgeLog, "refused a command from outside the app's origin", {{"command", request.command}});
        reply(framework_failure("commands are accepted only from the application's own pages"));
        return;
    }
    // Without an app handler every non-shell command is unknown.
    if (!m_commands) {
        reply(framework_failure("unknown command " + core::excerpt(request.command)));
        return;
    }
    m_commands(request.command, std::move(request.args), std::move(reply));
}

void PageBridge::dispatch_shell(std::string const& command, nlohmann::json const& args, ReplyFn reply) {
    // json_reply sends success with a value; fail_with sends a refusal.
    auto json_reply = [reply](nlohmann::ordered_json value) { reply({true, std::move(value)}); };
    auto fail_with = [&](core::CoreError const& error) { reply(refusal(error)); };
    if (command == "event.listen") {
        auto request = parse_listen(args);
        if (!request)
            return fail_with(request.error());
        // Ids start at 1 and only grow, so an id is not reused even after forget_listeners.
        auto id = m_next_listener++;
        m_listeners.emplace(id, std::move(request->event));
        return json_reply(id);
    }
    if (command == "event.unlisten") {
        auto request = parse_unlisten(args);
        if (!request)
            return fail_with(request.error());
        // Only an id whose recorded event matches is removed; an unknown or mismatched pair still
        // replies null.
        if (auto found = m_listeners.find(request->id); found != m_listeners.end() && found->second == request->event)
            m_listeners.erase(found);
        return json_reply(nullptr);
    }
    if (command == "dialog.open") {
        auto request = parse_open_dialog(args);
        // The dialog helpers answer through json_reply whenever the user is done.
        return request ? show_open_dialog(m_window, *request, json_reply) : fail_with(request.error());
    }
    if (command == "dialog.save") {
        auto request = parse_save_dialog(args);
        return request ? show_save_dialog(m_window, *request, json_reply) : fail_with(request.error());
    }
    if (command == "dialog.message") {
        auto request = parse_message_dialog(args);
        return request ? show_message_dialog(m_window, *request, json_reply) : fail_with(request.error());
    }
    if (command == "opener.open_url") {
        auto url = parse_open_url(args);
        if (!url)
            return fail_with(url.error());
        // The same scope check as for links opened from the page.
        if (auto admitted = m_context.admit_opener_url(*url); !admitted)
            return fail_with(admitted.error());
        auto opened = open_in_browser(*url);
        return opened ? json_reply(nullptr) : fail_with(opened.error());
    }
    // Any other shell name is answered as unsupported.
    fail_with(core::CoreError::unsupported(
        fmt::format("the shell command {} is not available in this build", core::excerpt(command))));
}

// A linear scan; several ids may listen to one event.
bool PageBridge::has_listener(std::string const& event) const {
    for (auto const& [id, name] : m_listeners) {
        if (name == event)
            return true;
    }
    return false;
}

void PageBridge::emit(std::string const& event, nlohmann::ordered_json const& payload) {
    // Events are dropped after detach or when no id listens, and then no script is built.
    if (!m_view || !has_listener(event))
        return;
    auto script = emit_script(event, payload);
    // No callback, so the script's result and any failure in it go unobserved.
    webkit_web_view_evaluate_javascript(m_view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

} // namespace quelvarn::platform
