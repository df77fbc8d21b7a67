#pragma once
// The plug-in manifest `quelvarn-plugin.json`: its records, the strict reader with its checks, the rule
// for one path component and the host-API compatibility test. Pure or read-only; any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <core/error.h>
#include <plugins/permission.h>

namespace quelvarn::plugins {

inline constexpr std::string_view kManifestFileName = "quelvarn-plugin.json";
// A manifest is read whole on every listing, so a larger file is refused before it is read.
inline constexpr std::uint64_t kMaxManifestBytes = 1'048'576;

enum class PluginKind { Wasm, Skill };

std::string_view plugin_kind_name(PluginKind kind); // "wasm", "skill"

struct PluginCapability {
    std::string id;
    std::string title;
    std::optional<std::string> description;
    std::optional<std::string> entry; // exported function; the capability id when absent

    bool operator==(PluginCapability const&) const = default;
};

// Carried to the interface; nothing in the host enforces it.
struct PluginModelRequirement {
    std::optional<std::uint32_t> min_context_length;
    std::optional<std::uint64_t> min_memory_bytes;
    std::optional<std::vector<std::string>> preferred_model_ids;

    bool operator==(PluginModelRequirement const&) const = default;
};

struct PluginManifest {
    std::string id;
    std::string name;
    std::string version;
    std::string host_api;
    PluginKind kind = PluginKind::Wasm;
    std::optional<std::string> description;
    std::optional<std::string> author;
    std::optional<std::string> license;
    std::optional<std::string> homepage;
    std::optional<std::string> entrypoint;
    std::vector<Permission> permissions;
    std::vector<PluginCapability> capabilities;
    std::optional<PluginModelRequirement> model_requirement;
    std::optional<std::string> sha256;

    bool operator==(PluginManifest const&) const = default;
};

// Reads `quelvarn-plugin.json` at the package root and validates it; the manifest comes back unchanged.
// Plugin failures ("package is missing …", "invalid manifest: …", …) except an Io failure of the read.
// Each names its case in the field `reason` (`manifest_missing`, `invalid_manifest`, and `manifest_value`
// with the manifest key in `field`), which the page words in the window's language.
[[nodiscard]] core::Result<PluginManifest> read_manifest(std::filesystem::path const& package_dir);

// The checks of `read_manifest` on manifest text already read.
[[nodiscard]] core::Result<PluginManifest> parse_manifest(std::string_view text);

// One safe path component: not empty, at most 128 bytes, no leading full stop, no separator or NUL.
// InvalidInput otherwise.
[[nodiscard]] core::Result<std::string> check_path_component(std::string_view component);

// The version of the host functions this build offers to plug-ins.
inline constexpr std::string_view kHostApiVersion = "0.2.0";

// Whether the host API version satisfies the requirement; InvalidInput when either does not parse.
[[nodiscard]] core::Result<bool> host_api_compatible(std::string_view host_api_version, std::string_view requirement);

} // namespace quelvarn::plugins
