#pragma once
// The ten plug-in permissions: numeric code (their order), manifest name and display name.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelvarn::plugins {

enum class Permission {
    AiInference,
    DocumentsRead,
    DocumentsWrite,
    ClipboardRead,
    ClipboardWrite,
    FsReadScoped,
    FsWriteScoped,
    NetworkHosts,
    StorageLocal,
    Notifications,
};

inline constexpr int kPermissionCount = 10;

// "ai_inference" … "notifications": the JSON and command-line form.
std::string_view permission_name(Permission permission);
// "AiInference" … "Notifications": the form messages show to people.
std::string_view permission_display_name(Permission permission);
int permission_code(Permission permission);
// Exact, lower-case names only.
std::optional<Permission> parse_permission(std::string_view name);

// What the user granted one plug-in.
struct PermissionGrant {
    std::vector<Permission> granted;
    std::vector<std::string> allowed_hosts;
    std::vector<std::string> allowed_paths;

    bool operator==(PermissionGrant const&) const = default;
};

} // namespace quelvarn::plugins
