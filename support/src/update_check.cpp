#include <support/update_check.h>

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include <core/platform_info.h>
#include <core/semver.h>
#include <core/text.h>
#include <net/http_agent.h>
#include <net/network_failure.h>
#include <net/verified_download.h>

#include <support/update_endpoint.h>

namespace quelvarn::support {

namespace {

constexpr std::string_view kCheckThread = "quelvarn-update-check";

core::CoreError unreadable(std::string cause) {
    return core::CoreError::invalid_input(std::move(cause));
}

// What a value is, in the words of the refusals: "integer `5`", "map", ….
std::string describe(core::OrderedJson const& value) {
    switch (value.type()) {
    case core::OrderedJson::value_t::null:
        return "null";
    case core::OrderedJson::value_t::boolean:
        return fmt::format("boolean `{}`", value.get<bool>());
    case core::OrderedJson::value_t::number_integer:
    case core::OrderedJson::value_t::number_unsigned:
        return fmt::format("integer `{}`", value.dump());
    case core::OrderedJson::value_t::number_float:
        return fmt::format("floating point `{}`", value.dump());
    case core::OrderedJson::value_t::string:
        return fmt::format("string {}", value.dump());
    case core::OrderedJson::value_t::array:
        return "sequence";
    default:
        return "map";
    }
}

core::Result<std::string> text_value(core::OrderedJson const& value) {
    if (!value.is_string())
        return core::fail(unreadable(fmt::format("invalid type: {}, expected a string", describe(value))));
    return value.get<std::string>();
}

core::Result<std::map<std::string, std::string>> platforms_value(core::OrderedJson const& value) {
    std::map<std::string, std::string> platforms;
    if (value.is_null())
        return platforms;
    if (!value.is_object())
        return core::fail(unreadable(fmt::format("invalid type: {}, expected a map", describe(value))));
    for (auto const& [key, version] : value.items())
        platforms.emplace(key, TRY(text_value(version)));
    return platforms;
}

core::Result<LatestManifest> manifest_from_object(core::OrderedJson const& object) {
    auto version = object.find("version");
    if (version == object.end())
        return core::fail(unreadable("missing field `version`"));
    LatestManifest manifest;
    manifest.version = TRY(text_value(*version));
    if (auto platforms = object.find("platforms"); platforms != object.end())
        manifest.platforms = TRY(platforms_value(*platforms));
    return manifest;
}

core::Result<LatestManifest> manifest_from_array(core::OrderedJson const& array) {
    if (array.empty())
        return core::fail(unreadable("invalid length 0, expected a version and optional platforms"));
    if (array.size() > 2)
        return core::fail(unreadable(fmt::format("invalid length {}, expected fewer elements in array", array.size())));
    LatestManifest manifest;
    manifest.version = TRY(text_value(array[0]));
    if (array.size() == 2)
        manifest.platforms = TRY(platforms_value(array[1]));
    return manifest;
}

// Surrounding white space and then every leading "v" go before parsing.
core::Result<core::SemanticVersion> parse_version_text(std::string_view text) {
    auto bare = core::trim_white_space(text);
    bare.remove_prefix(std::min(bare.find_first_not_of('v'), bare.size()));
    auto parsed = core::parse_semantic_version(bare);
    if (!parsed)
        return core::fail(core::CoreError::invalid_input(
            fmt::format("not a version: {}: {}", core::excerpt(bare), parsed.error().text)));
    return parsed;
}

core::CoreError unreachable(UpdateSource const& source, std::string_view cause) {
    return core::CoreError::unreachable(fmt::format("could not reach {}: {}", source.host, cause));
}

// The body of one GET, at most kManifestMaxBytes; the overflow is reported as an unreadable answer.
core::Result<std::string> read_manifest_body(UpdateSource const& source) {
    net::HttpAgentOptions options;
    options.connect_timeout = source.timeout;
    options.request_timeout = source.timeout;
    options.proxy = net::proxy_from_environment();
    options.extra_ca_file = source.extra_ca_file;
    auto agent = net::HttpAgent::create(std::move(options));
    if (!agent)
        return core::fail(unreachable(source, agent.error().text));
    net::VerifiedDownload download; // the request sends "Quelvarn/{version}"
    download.url = source.url;
    download.size_limit = kManifestMaxBytes;
    download.reader_thread = std::string(kCheckThread);
    download.name = source.host;
    // The client's own limit ends the request; this one only guards against a reader that never reports.
    download.stall_timeout = source.timeout + std::chrono::seconds(2);
    std::atomic<bool> const never{false};
    auto body = net::download_to_memory(*agent, download, never);
    if (body)
        return std::move(*body);
    using Kind = net::DownloadFailureKind;
    auto const& failure = body.error();
    // Why, for the page to word (network_failure.h).
    auto const& why = failure.cause.fields;
    switch (failure.kind) {
    case Kind::TooLarge:
        return core::fail(core::CoreError::io(fmt::format(
            "{} gave an unreadable answer: the answer is longer than {} bytes", source.host, kManifestMaxBytes)));
    case Kind::NoAnswer:
    case Kind::Stalled: {
        auto const seconds = std::chrono::ceil<std::chrono::seconds>(source.timeout);
        return core::fail(unreachable(source, fmt::format("no answer within {} seconds", seconds.count()))
                              .with_fields(net::network_fields(net::network_reason::kTimeout, source.url, seconds)));
    }
    case Kind::Disconnected:
        return core::fail(unreachable(source, "the connection ended without an answer").with_fields(why));
    case Kind::NotStarted:
        return core::fail(failure.cause);
    default:
        return core::fail(unreachable(source, failure.cause.text).with_fields(why));
    }
}

} // namespace

std::string update_platform_key() {
    return fmt::format("{}-{}", core::target_os(), core::target_arch());
}

std::string_view download_page() {
    return QUELVARN_DOWNLOAD_PAGE;
}

core::Result<LatestManifest> parse_latest_manifest(std::string_view body) {
    auto document = TRY(core::parse_ordered_json_strict(body, core::RepeatedKeyText::RecordField));
    if (document.is_object())
        return manifest_from_object(document);
    if (document.is_array())
        return manifest_from_array(document);
    return core::fail(
        unreadable(fmt::format("invalid type: {}, expected a manifest object or array", describe(document))));
}

core::OrderedJson update_info_json(UpdateInfo const& info) {
    core::OrderedJson json;
    json["current"] = info.current;
    json["latest"] = info.latest;
    json["newer_available"] = info.newer_available;
    json["download_page"] = info.download_page;
    return json;
}

core::Result<UpdateInfo> compare_with_manifest(LatestManifest const& manifest, std::string_view current,
                                               std::string_view platform_key) {
    auto entry = manifest.platforms.find(std::string(platform_key));
    auto const& chosen = entry != manifest.platforms.end() ? entry->second : manifest.version;
    auto latest = TRY(parse_version_text(chosen));
    auto running = TRY(parse_version_text(current));
    return UpdateInfo{std::string(current), std::string(core::trim_white_space(chosen)),
                      core::compare_versions_with_build(latest, running) > 0, std::string(download_page())};
}

UpdateSource default_update_source() {
    return {update_endpoint_url(), update_host(), kUpdateCheckTimeout, net::extra_ca_file_setting()};
}

core::Result<UpdateInfo> fetch_update_info(UpdateSource const& source) {
    auto body = TRY(read_manifest_body(source));
    auto manifest = parse_latest_manifest(body);
    if (!manifest)
        return core::fail(
            core::CoreError::io(fmt::format("{} gave an unreadable answer: {}", source.host, manifest.error().text)));
    return compare_with_manifest(*manifest, core::product_version(), update_platform_key());
}

core::Result<UpdateInfo> fetch_update_info() {
    return fetch_update_info(default_update_source());
}

std::string update_check_text(UpdateInfo const& info) {
    auto verdict = info.newer_available ? fmt::format("A newer version is available: {}", info.download_page)
                                        : std::string("This is the latest version.");
    return fmt::format("current   {}\nlatest    {}\n{}", info.current, info.latest, verdict);
}

} // namespace quelvarn::support
