/*
 * Maps each Permission to a snake_case name and a display name through one table indexed by the
 * enum's numeric value, so the table's order must follow the enumerator order. Parsing is a linear
 * search of the same table, and the code is the enum value itself.
 */
#include <plugins/permission.h>

#include <array>

namespace quelvarn::plugins {

namespace {

struct PermissionNames {
    std::string_view name;
    std::string_view display;
};

// Sizing by kPermissionCount makes extra entries fail to compile; with fewer entries, the missing
// slots would hold empty names.
constexpr std::array<PermissionNames, kPermissionCount> kNames{{
    {"ai_inference", "AiInference"},
    {"documents_read", "DocumentsRead"},
    {"documents_write", "DocumentsWrite"},
    {"clipboard_read", "ClipboardRead"},
    {"clipboard_write", "ClipboardWrite"},
    {"fs_read_scoped", "FsReadScoped"},
    {"fs_write_scoped", "FsWriteScoped"},
    {"network_hosts", "NetworkHosts"},
    {"storage_local", "StorageLocal"},
    {"notifications", "Notifications"},
}};

} // namespace

std::string_view permission_name(Permission permission) {
    return kNames[static_cast<std::size_t>(permission)].name;
}

std::string_view permission_display_name(Permission permission) {
    return kNames[static_cast<std::size_t>(permission)].display;
}

int permission_code(Permission permission) {
    return static_cast<int>(permission);
}

// Exact, case-sensitive match against the snake_case names; an unknown name gives nullopt.
std::optional<Permission> parse_permission(std::string_view name) {
    for (std::size_t code = 0; code < kNames.size(); ++code)
        if (kNames[code].name == name)
            return static_cast<Permission>(code);
    return std::nullopt;
}

} // namespace quelvarn::plugins
