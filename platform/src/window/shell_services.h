#pragma once
// The desktop services the page reaches through the bridge: native file and message dialogs and
// the default browser. Main thread only; dialogs do not block, `reply` runs when one closes.

#include <functional>
#include <string>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <core/error.h>

#include "shell_requests.h"

namespace quelvarn::platform {

using JsonReply = std::function<void(nlohmann::ordered_json)>;

// Reply: the path, a list of paths when `multiple`, or null when cancelled.
void show_open_dialog(GtkWindow* parent, OpenDialogRequest const& request, JsonReply reply);
// Reply: the chosen path or null.
void show_save_dialog(GtkWindow* parent, SaveDialogRequest const& request, JsonReply reply);
// Reply: the label of the pressed button; closing the dialog counts as cancel (or OK without one).
void show_message_dialog(GtkWindow* parent, MessageDialogRequest const& request, JsonReply reply);

// Hands an address to the user's default browser; the caller has checked the scope.
[[nodiscard]] core::Status open_in_browser(std::string const& url);

} // namespace quelvarn::platform
