#pragma once
// The update check: one GET of the vendor's manifest, one comparison of semantic versions. Nothing is
// downloaded and nothing is kept. fetch_update_info blocks its caller (at most the time-out, 15 s, and
// a moment); any thread.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <core/error.h>
#include <core/json.h>

namespace quelvarn::support {

// The manifest is outside input read whole into memory: a longer answer is refused.
inline constexpr std::size_t kManifestMaxBytes = 65'536;
inline constexpr std::chrono::milliseconds kUpdateCheckTimeout{15'000};

// "{os}-{arch}" of this build, "linux-x86_64" here.
std::string update_platform_key();
// The vendor's download page, a build setting; never taken from the manifest.
std::string_view download_page();

struct LatestManifest {
    std::string version;
    std::map<std::string, std::string> platforms; // empty when absent or null
    bool operator==(LatestManifest const&) const = default;
};

// The object form {"version", "platforms"} (other keys ignored) or the array form [version, platforms?],
// with nothing but white space after it. InvalidInput with the cause: "missing field `version`",
// "duplicate field `platforms`", "invalid type: integer `5`, expected a string", ….
[[nodiscard]] core::Result<LatestManifest> parse_latest_manifest(std::string_view body);

struct UpdateInfo {
    std::string current;
    std::string latest; // as the manifest wrote it, trimmed; a leading "v" stays
    bool newer_available = false;
    std::string download_page;
    bool operator==(UpdateInfo const&) const = default;
};

// current, latest, newer_available, download_page in this order.
core::OrderedJson update_info_json(UpdateInfo const& info);

// The platform's entry (else `version`) against `current`. InvalidInput "not a version: {text}: {cause}".
[[nodiscard]] core::Result<UpdateInfo> compare_with_manifest(LatestManifest const& manifest, std::string_view current,
                                                             std::string_view platform_key);

struct UpdateSource {
    std::string url;
    std::string host; // named in the failure texts
    std::chrono::milliseconds timeout = kUpdateCheckTimeout;
    std::optional<std::filesystem::path> extra_ca_file; // added to the default trust store
};

// QUELVARN_UPDATE_URL (else the vendor's address), its host and QUELVARN_CA_FILE.
UpdateSource default_update_source();

// The whole check. Unreachable (code network) "could not reach {host}: {cause}" for no answer, TLS, the
// time-out or a status of 400 or more; Io "{host} gave an unreadable answer: {cause}" for a body that is not a manifest
// or is longer than kManifestMaxBytes; InvalidInput "not a version: …".
[[nodiscard]] core::Result<UpdateInfo> fetch_update_info(UpdateSource const& source);
[[nodiscard]] core::Result<UpdateInfo> fetch_update_info();

// The command line's three lines: "current   …", "latest    …", then the verdict.
std::string update_check_text(UpdateInfo const& info);

} // namespace quelvarn::support
