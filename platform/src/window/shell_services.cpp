#include "shell_services.h"

#include <cstdlib>
#include <fstream>
#include <memory>

#include <core/json.h>
#include <core/text.h>

#include "gobject_ptr.h"

namespace quelvarn::platform {

namespace {
// GTK 3 file patterns are case-sensitive: "gguf" becomes "*.[gG][gG][uU][fF]".
std::string case_insensitive_pattern(std::string const& extension) {
    if (extension == "*")
        return "*";
    std::string pattern = "*.";
    for (char c : extension) {
        if (char const lower = core::ascii_lower(c); lower >= 'a' && lower <= 'z') {
            pattern += '[';
            pattern += lower;
            pattern += static_cast<char>(lower - 'a' + 'A');
            pattern += ']';
        } else if (c == '[' || c == ']' || c == '*' || c == '?') {
            pattern += '[';
            pattern += c;
            pattern += ']';
        } else {
            pattern += c;
        }
    }
    return pattern;
}

void add_filters(GtkFileChooser* chooser, std::vector<FileFilter> const& filters) {
    for (auto const& filter : filters) {
        GtkFileFilter* gtk_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
        for (auto const& extension : filter.extensions)
            gtk_file_filter_add_pattern(gtk_filter, case_insensitive_pattern(extension).c_str());
        gtk_file_chooser_add_filter(chooser, gtk_filter); // takes the floating reference
    }
}

struct ChooserState {
    JsonReply reply;
    bool multiple;
};

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<ChooserState> state(static_cast<ChooserState*>(data));
    nlohmann::ordered_json answer = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        if (state->multiple) {
            answer = nlohmann::ordered_json::array();
            GSList* names = gtk_file_chooser_get_filenames(chooser);
            for (GSList* item = names; item; item = item->next)
                answer.push_back(static_cast<char const*>(item->data));
            g_slist_free_full(names, g_free);
        } else if (GCharPtr name{gtk_file_chooser_get_filename(chooser)}) {
            answer = name.get();
        }
    }
    g_object_unref(dialog); // the emission holds its own reference until the handler returns
    state->reply(std::move(answer));
}

void show_chooser(GtkFileChooserNative* dialog, bool multiple, JsonReply reply) {
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    auto* state = new ChooserState{std::move(reply), multiple};
    g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), state);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

struct MessageState {
    JsonReply reply;
    std::string ok_label;
    std::optional<std::string> cancel_label;
};

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<MessageState> state(static_cast<MessageState*>(data));
    bool const pressed_ok = response == GTK_RESPONSE_OK || !state->cancel_label;
    gtk_widget_destroy(GTK_WIDGET(dialog));
    state->reply(pressed_ok ? state->ok_label : *state->cancel_label);
}

#ifdef QUELVARN_WINDOW_AUTOMATION
// Native dialogs are beyond WebDriver. In automation builds, when QUELVARN_TEST_DIALOGS names a
// file, the open and save dialogs answer from it instead: one JSON answer per line (a path, a list
// of paths, or null), taken in order. The file is read again at every dialog, so a test can append
// the next answer just before the click that opens it. No line left answers null, as a cancel.
// When QUELVARN_TEST_DIALOGS_ASKED names a file, each dialog appends what it was asked there (its
// kind, title and, for a save, the suggested name) as one JSON line, which a real dialog would show.
bool answer_from_test_file(JsonReply& reply, nlohmann::ordered_json const& asked) {
    char const* file = std::getenv("QUELVARN_TEST_DIALOGS");
    if (!file || !*file)
        return false;
    if (char const* record = std::getenv("QUELVARN_TEST_DIALOGS_ASKED"); record && *record)
        std::ofstream(record, std::ios::app) << asked.dump() << '\n';
    static std::size_t answered = 0; // main thread only
    std::ifstream in(file);
    std::string line;
    std::size_t index = 0;
    nlohmann::ordered_json answer = nullptr;
    while (std::getline(in, line)) {
        if (index++ != answered)
            continue;
        answer = nlohmann::ordered_json::parse(line, nullptr, false);
        if (answer.is_discarded())
            answer = nullptr;
        ++answered;
        break;
    }
    // Answered later from the main loop, as a real dialog would be.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
            auto* pending = static_cast<std::pair<JsonReply, nlohmann::ordered_json>*>(data);
            pending->first(std::move(pending->second));
            return G_SOURCE_REMOVE;
        },
        new std::pair<JsonReply, nlohmann::ordered_json>(std::move(reply), std::move(answer)),
        [](gpointer data) { delete static_cast<std::pair<JsonReply, nlohmann::ordered_json>*>(data); });
    return true;
}
#else
bool answer_from_test_file(JsonReply&, nlohmann::ordered_json const&) {
    return false;
}
#endif
} // namespace

void show_open_dialog(GtkWindow* parent, OpenDialogRequest const& request, JsonReply reply) {
    if (answer_from_test_file(reply, {{"dialog", request.directory ? "folder" : "open"}, {"title", request.title}}))
        return;
    auto action = request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    auto* dialog = gtk_file_chooser_native_new(request.title.c_str(), parent, action, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), request.multiple);
    add_filters(GTK_FILE_CHOOSER(dialog), request.filters);
    show_chooser(dialog, request.multiple, std::move(reply));
}

void show_save_dialog(GtkWindow* parent, SaveDialogRequest const& request, JsonReply reply) {
    nlohmann::ordered_json const asked = {
        {"dialog", "save"}, {"title", request.title}, {"defaultPath", core::json_or_null(request.default_path)}};
    if (answer_from_test_file(reply, asked))
        return;
    auto* dialog =
        gtk_file_chooser_native_new(request.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (request.default_path) {
        GCharPtr folder{g_path_get_dirname(request.default_path->c_str())};
        GCharPtr name{g_path_get_basename(request.default_path->c_str())};
        if (g_path_is_absolute(request.default_path->c_str()))
            gtk_file_chooser_set_current_folder(chooser, folder.get());
        gtk_file_chooser_set_current_name(chooser, name.get());
    }
    add_filters(chooser, request.filters);
    show_chooser(dialog, false, std::move(reply));
}

void show_message_dialog(GtkWindow* parent, MessageDialogRequest const& request, JsonReply reply) {
    GtkMessageType type = request.kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                          : request.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                                 : GTK_MESSAGE_INFO;
    GtkWidget* dialog =
        gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                               GTK_BUTTONS_NONE, "%s", request.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
    if (request.cancel_label)
        gtk_dialog_add_button(GTK_DIALOG(dialog), request.cancel_label->c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), request.ok_label.c_str(), GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    auto* state = new MessageState{std::move(reply), request.ok_label, request.cancel_label};
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), state);
    gtk_widget_show(dialog);
}

core::Status open_in_browser(std::string const& url) {
    GError* error = nullptr;
    // The scheme picks the handler; "HTTPS" must find the browser as "https" does.
    auto const address = core::lower_case_url_scheme(url);
    if (g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error))
        return {};
    std::string text = "cannot open " + url + ": " + (error ? error->message : "no application answered");
    if (error)
        g_error_free(error);
    return core::fail(core::CoreError::io(std::move(text)));
}

} // namespace quelvarn::platform
