#pragma once
// The outcome of checking a model file's SHA-256 against the digest its descriptor expects.

#include <string>
#include <variant>

#include <core/json.h>

namespace quelvarn::models {

struct DigestVerified {
    std::string sha256; // the computed digest
    bool operator==(DigestVerified const&) const = default;
};

struct DigestMismatch {
    std::string expected; // as the descriptor gave it
    std::string actual;
    bool operator==(DigestMismatch const&) const = default;
};

struct NoTrustedChecksum {
    std::string actual;
    // The digest recorded when the model was installed (or last checked) equals `actual`: the file is
    // unchanged since. Not part of the JSON form.
    bool matches_record = false;
    bool operator==(NoTrustedChecksum const&) const = default;
};

using Verification = std::variant<DigestVerified, DigestMismatch, NoTrustedChecksum>;

// {"result":"verified","sha256":…}, {"result":"mismatch","expected":…,"actual":…},
// {"result":"no_trusted_checksum","actual":…}
core::OrderedJson verification_json(Verification const& verification);

} // namespace quelvarn::models
