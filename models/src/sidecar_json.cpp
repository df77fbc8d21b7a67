/*
 * Converts verification outcomes and sidecars between their C++ types and JSON. sidecar_text
 * writes an object holding descriptor, installed_at, verified and sha256. sidecar_from_text reads
 * the same layout back: it requires the first three members, accepts an absent or null sha256 and
 * rejects wrong types with an invalid_input error.
 */
#include <models/model_store.h>

#include <fmt/format.h>

namespace quelvarn::models {

using core::Json;
using core::OrderedJson;

core::OrderedJson verification_json(Verification const& verification) {
    OrderedJson json = OrderedJson::object();
    if (auto const* verified = std::get_if<DigestVerified>(&verification)) {
        json["result"] = "verified";
        json["sha256"] = verified->sha256;
    } else if (auto const* mismatch = std::get_if<DigestMismatch>(&verification)) {
        json["result"] = "mismatch";
        json["expected"] = mismatch->expected;
        json["actual"] = mismatch->actual;
    } else {
        json["result"] = "no_trusted_checksum";
        json["actual"] = std::get<NoTrustedChecksum>(verification).actual;
    }
    return json;
}

std::string sidecar_text(Sidecar const& sidecar) {
    OrderedJson json = OrderedJson::object();
    json["descriptor"] = descriptor_json(sidecar.descriptor);
    json["installed_at"] = sidecar.installed_at;
    json["verified"] = sidecar.verified;
    json["sha256"] = core::json_or_null(sidecar.sha256);
    // Uses a two-space indent and keeps non-ASCII as UTF-8 (ensure_ascii is false). Invalid UTF-8
    // in any string is replaced rather than throwing.
    return json.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

core::Result<Sidecar> sidecar_from_text(std::string_view text) {
    auto json = TRY(core::parse_json_strict(text));
    if (!json.is_object())
        return core::fail(core::CoreError::invalid_input("invalid model metadata: expected an object"));
    // Builds the error for a required key that is missing, such as "invalid model metadata:
    // missing `verified`".
    auto missing = [](std::string_view key) {
        return core::fail(core::CoreError::invalid_input(fmt::format("invalid model metadata: missing `{}`", key)));
    };
    Sidecar sidecar;
    auto const* descriptor = core::find_member(json, "descriptor");
    if (!descriptor)
        return missing("descriptor");
    sidecar.descriptor = TRY(descriptor_from_json(*descriptor));
    auto const* installed_at = core::find_member(json, "installed_at");
    if (!installed_at)
        return missing("installed_at");
    sidecar.installed_at = TRY(core::read_integer<std::uint64_t>(*installed_at, "installed_at"));
    auto const* verified = core::find_member(json, "verified");
    if (!verified)
        return missing("verified");
    if (!verified->is_boolean())
        return core::fail(core::CoreError::invalid_input("invalid model metadata: `verified` must be a boolean"));
    sidecar.verified = verified->get<bool>();
    // sha256 is optional: when it is absent or null the field stays empty. Its content is not
    // checked as hex.
    if (auto const* sha256 = core::find_member(json, "sha256"); sha256 && !sha256->is_null()) {
        if (!sha256->is_string())
            return core::fail(core::CoreError::invalid_input("invalid model metadata: `sha256` must be a string"));
        sidecar.sha256 = sha256->get<std::string>();
    }
    return sidecar;
}

} // namespace quelvarn::models
