/*
 * Reads and checks plug-in manifests. read_manifest requires the manifest file in the package
 * folder; read_manifest_text reads it within kMaxManifestBytes and requires UTF-8. parse_manifest
 * parses strict JSON, maps it field by field in manifest_from_json, then validate applies the
 * rules JSON shape cannot express. Failures carry a reason key: manifest_missing, invalid_manifest
 * for syntax or shape, and manifest_value with the offending field for values.
 * check_path_component and host_api_compatible are also used by the installer.
 */
#include <plugins/manifest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <core/fd.h>
#include <core/semver.h>
#include <core/text.h>

#include "json_fields.h"

namespace quelvarn::plugins {

using core::CoreError;
using core::OrderedJson;
using core::Result;
using namespace detail;

namespace {

// Exact match only: "Wasm" or " wasm" is refused.
Result<PluginKind> read_kind(OrderedJson const& object) {
    auto text = TRY(required_string(object, "kind"));
    if (text == "wasm")
        return PluginKind::Wasm;
    if (text == "skill")
        return PluginKind::Skill;
    return core::fail(
        CoreError::invalid_input(fmt::format("unknown kind `{}`, expected `wasm` or `skill`", core::excerpt(text))));
}

// id and title are required, while description and entry may be missing or null.
Result<PluginCapability> read_capability(OrderedJson const& value) {
    TRY_VOID(require_object(value, "a capability"));
    PluginCapability capability;
    capability.id = TRY(required_string(value, "id"));
    capability.title = TRY(required_string(value, "title"));
    capability.description = TRY(optional_string(value, "description"));
    capability.entry = TRY(optional_string(value, "entry"));
    return capability;
}

// Missing and null both give none; otherwise core::read_integer reads the number as T, and its
// failure is passed on unchanged.
template <typename T> Result<std::optional<T>> optional_integer(OrderedJson const& object, std::string_view key) {
    auto const* member = present(object, key);
    if (!member)
        return std::optional<T>();
    auto number = core::read_integer<T>(*member, fmt::format("`{}`", key));
    if (!number)
        return core::fail(number.error());
    return std::optional<T>(*number);
}

// A missing or null object gives no requirement, but {} gives one with every value left empty.
Result<std::optional<PluginModelRequirement>> read_model_requirement(OrderedJson const& object) {
    auto const* member = present(object, "model_requirement");
    if (!member)
        return std::optional<PluginModelRequirement>();
    TRY_VOID(require_object(*member, "`model_requirement`"));
    PluginModelRequirement requirement;
    requirement.min_context_length = TRY(optional_integer<std::uint32_t>(*member, "min_context_length"));
    requirement.min_memory_bytes = TRY(optional_integer<std::uint64_t>(*member, "min_memory_bytes"));
    if (auto const* ids = present(*member, "preferred_model_ids"))
        requirement.preferred_model_ids = TRY(string_list(*ids, "preferred_model_ids"));
    return std::optional<PluginModelRequirement>(std::move(requirement));
}

// Required fields are read before optional ones, and the first failure is the one reported. Keys
// not named here are never read, so they are ignored.
Result<PluginManifest> manifest_from_json(OrderedJson const& object) {
    TRY_VOID(require_object(object, "the manifest"));
    PluginManifest manifest;
    manifest.id = TRY(required_string(object, "id"));
    manifest.name = TRY(required_string(object, "name"));
    manifest.version = TRY(required_string(object, "version"));
    manifest.host_api = TRY(required_string(object, "host_api"));
    manifest.kind = TRY(read_kind(object));
    manifest.description = TRY(optional_string(object, "description"));
    manifest.author = TRY(optional_string(object, "author"));
    manifest.license = TRY(optional_string(object, "license"));
    manifest.homepage = TRY(optional_string(object, "homepage"));
    manifest.entrypoint = TRY(optional_string(object, "entrypoint"));
    // A missing or null list leaves the manifest's default permissions.
    if (auto const* permissions = present(object, "permissions"))
        manifest.permissions = TRY(permission_list(*permissions, "permissions"));
    if (auto const* capabilities = present(object, "capabilities")) {
        // Capabilities are read in order, and the first malformed one fails the whole manifest.
        if (!capabilities->is_array())
            return core::fail(field_error("capabilities", "an array of capabilities"));
        for (auto const& item : *capabilities)
            manifest.capabilities.push_back(TRY(read_capability(item)));
    }
    manifest.model_requirement = TRY(read_model_requirement(object));
    manifest.sha256 = TRY(optional_string(object, "sha256"));
    return manifest;
}

// ASCII letters, digits, '-', '_' and '.' only; a leading '.' is already refused by
// check_path_component.
bool is_id_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

// A value that reads but that a plug-in may not have: the page words it by the manifest key it names.
CoreError manifest_value(std::string_view field, std::string text) {
    return CoreError::plugin(std::move(text))
        .with("reason", std::string("manifest_value"))
        .with("field", std::string(field));
}

// The id goes through check_path_component first, which covers emptiness, length, a leading '.'
// and separators; the character set is checked after that. The name only has to be non-blank. A
// skill may omit its entrypoint, but a wasm plug-in may not. Capability ids must be non-blank and
// unique, compared exactly, so "a" and " a" are distinct.
Status validate(PluginManifest const& manifest) {
    if (auto checked = check_path_component(manifest.id); !checked)
        return core::fail(manifest_value("id", fmt::format("plugin id: {}", checked.error().display())));
    if (!std::all_of(manifest.id.begin(), manifest.id.end(), is_id_char))
        return core::fail(
            manifest_value("id", fmt::format("plugin id may only contain letters, digits, '-', '_' and '.': {}",
                                             core::excerpt(manifest.id))));
    if (core::trim_white_space(manifest.name).empty())
        return core::fail(manifest_value("name", "plugin name must not be empty"));
    if (auto version = core::parse_semantic_version(manifest.version); !version)
        return core::fail(manifest_value("version", fmt::format("plugin version: {}", version.error().text)));
    if (auto requirement = core::parse_version_requirement(manifest.host_api); !requirement)
        return core::fail(manifest_value("host_api", fmt::format("host_api range: {}", requirement.error().text)));
    if (manifest.kind == PluginKind::Wasm && (!manifest.entrypoint || manifest.entrypoint->empty()))
        return core::fail(manifest_value("entrypoint", "wasm plugins must declare an entrypoint"));
    if (manifest.capabilities.empty())
        return core::fail(manifest_value("capabilities", "plugin must declare at least one capability"));
    for (std::size_t index = 0; index < manifest.capabilities.size(); ++index) {
        auto const& id = manifest.capabilities[index].id;
        if (core::trim_white_space(id).empty())
            return core::fail(manifest_value("capabilities", "capability id must not be empty"));
        // Compares each id with all earlier ones. For example, with ids a, b, a, index 2 meets the
        // match at index 0 and reports "duplicate capability id: a".
        for (std::size_t earlier = 0; earlier < index; ++earlier)
            if (manifest.capabilities[earlier].id == id)
                return core::fail(
                    manifest_value("capabilities", fmt::format("duplicate capability id: {}", core::excerpt(id))));
    }
    return {};
}

// A manifest that does not read as one: the page words the case by its reason, the text says which.
CoreError invalid_manifest(std::string_view why) {
    return CoreError::plugin(fmt::format("invalid manifest: {}", why)).with("reason", std::string("invalid_manifest"));
}

// An empty folder, or one whose manifest is no file: not a plug-in package at all.
CoreError missing_manifest() {
    return CoreError::plugin(fmt::format("package is missing {}", kManifestFileName))
        .with("reason", std::string("manifest_missing"));
}

// Reads at most the manifest limit; a file that is larger (or grows past it) is refused unread.
Result<std::string> read_manifest_text(std::filesystem::path const& path) {
    // O_NONBLOCK keeps opening a FIFO from blocking. fstat checks the file actually opened rather
    // than the path, and anything not regular counts as a missing manifest.
    auto fd = TRY(core::open_fd(path, O_RDONLY | O_NONBLOCK));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return core::fail(core::last_os_error());
    if (!S_ISREG(info.st_mode))
        return core::fail(missing_manifest());
    auto too_large = [] {
        return invalid_manifest(fmt::format("the file is larger than {} bytes", kMaxManifestBytes));
    };
    // A file already over the limit is refused before any read; the check inside the loop catches
    // a file that grew after fstat.
    if (static_cast<std::uint64_t>(info.st_size) > kMaxManifestBytes)
        return core::fail(too_large());
    std::string text;
    char buffer[65536];
    for (;;) {
        auto got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return core::fail(core::last_os_error());
        if (got == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > kMaxManifestBytes)
            return core::fail(too_large());
    }
    // Invalid UTF-8 is an I/O error but still carries the invalid_manifest reason.
    if (!core::is_valid_utf8(text))
        return core::fail(CoreError::io(fmt::format("cannot read {}: the file is not valid UTF-8", path.string()))
                              .with("reason", std::string("invalid_manifest")));
    return text;
}

} // namespace

std::string_view plugin_kind_name(PluginKind kind) {
    return kind == PluginKind::Wasm ? "wasm" : "skill";
}

// For example, ".", ".." and ".hidden" all fail on the leading '.', and 129 bytes fail as too
// long. The separator set is built with an explicit length of 3 so that it includes the NUL byte,
// which a plain literal would end at.
Result<std::string> check_path_component(std::string_view component) {
    if (component.empty())
        return core::fail(CoreError::invalid_input("empty path component"));
    if (component.size() > 128)
        return core::fail(CoreError::invalid_input("path component too long"));
    if (component == "." || component == ".." || component.front() == '.')
        return core::fail(CoreError::invalid_input(fmt::format("unsafe path component: {}", core::excerpt(component))));
    if (component.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
        return core::fail(
            CoreError::invalid_input(fmt::format("path separator in component: {}", core::excerpt(component))));
    return std::string(component);
}

// Syntax and shape errors are wrapped as invalid_manifest with the parser's text, while validate's
// errors pass through with their manifest_value reason.
Result<PluginManifest> parse_manifest(std::string_view text) {
    auto json = core::parse_ordered_json_strict(text);
    if (!json)
        return core::fail(invalid_manifest(json.error().text));
    auto manifest = manifest_from_json(*json);
    if (!manifest)
        return core::fail(invalid_manifest(manifest.error().text));
    TRY_VOID(validate(*manifest));
    return manifest;
}

Result<PluginManifest> read_manifest(std::filesystem::path const& package_dir) {
    auto path = package_dir / kManifestFileName;
    std::error_code error;
    // This check follows links; read_manifest_text checks again on the opened descriptor.
    if (!std::filesystem::is_regular_file(path, error))
        return core::fail(missing_manifest());
    auto text = TRY(read_manifest_text(path));
    return parse_manifest(text);
}

// The requirement is parsed first, so a bad range is reported even when the host version is bad
// too; both failures are InvalidInput.
Result<bool> host_api_compatible(std::string_view host_api_version, std::string_view requirement) {
    auto parsed_requirement = core::parse_version_requirement(requirement);
    if (!parsed_requirement)
        return core::fail(
            CoreError::invalid_input(fmt::format("version requirement: {}", parsed_requirement.error().text)));
    auto version = core::parse_semantic_version(host_api_version);
    if (!version)
        return core::fail(CoreError::invalid_input(fmt::format("host api: {}", version.error().text)));
    return core::version_satisfies(*parsed_requirement, *version);
}

} // namespace quelvarn::plugins
