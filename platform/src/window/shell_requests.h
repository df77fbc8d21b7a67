#pragma once
// The arguments of the shell services the page calls, checked before anything is shown or opened.
// Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <core/error.h>

namespace quelvarn::platform {

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions; // without dots
};

struct OpenDialogRequest {
    std::string title;
    bool multiple = false;
    bool directory = false;
    std::vector<FileFilter> filters;
};

struct SaveDialogRequest {
    std::string title;
    std::optional<std::string> default_path; // a file name or a full path
    std::vector<FileFilter> filters;
};

enum class MessageKind { Info, Warning, Error };

struct MessageDialogRequest {
    std::string message;
    std::string title;
    MessageKind kind = MessageKind::Info;
    std::string ok_label;
    std::optional<std::string> cancel_label;
};

struct ListenRequest {
    std::string event;
};

struct UnlistenRequest {
    std::string event;
    std::uint64_t id = 0;
};

[[nodiscard]] core::Result<OpenDialogRequest> parse_open_dialog(nlohmann::json const& args);
[[nodiscard]] core::Result<SaveDialogRequest> parse_save_dialog(nlohmann::json const& args);
[[nodiscard]] core::Result<MessageDialogRequest> parse_message_dialog(nlohmann::json const& args);
[[nodiscard]] core::Result<std::string> parse_open_url(nlohmann::json const& args);
[[nodiscard]] core::Result<ListenRequest> parse_listen(nlohmann::json const& args);
[[nodiscard]] core::Result<UnlistenRequest> parse_unlisten(nlohmann::json const& args);

} // namespace quelvarn::platform
