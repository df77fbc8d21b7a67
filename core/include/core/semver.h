#pragma once
// Semantic versions (MAJOR.MINOR.PATCH[-pre][+build]) and version requirements written as comma-separated
// comparators ("^0.2", ">=0.1, <0.3", "0.x", "*"). Pure functions; any thread.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <core/error.h>

namespace quelvarn::core {

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;   // dot-separated identifiers, empty when none
    std::string build; // kept as written; never compared

    bool operator==(SemanticVersion const& other) const {
        return major == other.major && minor == other.minor && patch == other.patch && pre == other.pre;
    }
};

// Precedence order: a version without pre-release sorts after the same version with one; the build is ignored.
std::strong_ordering compare_versions(SemanticVersion const& left, SemanticVersion const& right);
// A total order: precedence, then the build metadata as the last tie-break (none first; identifiers as
// in a pre-release, numbers by value; a shorter list first).
std::strong_ordering compare_versions_with_build(SemanticVersion const& left, SemanticVersion const& right);

// Exactly three numbers without leading zeros; "1.0" is not a version. InvalidInput with the parser's text.
[[nodiscard]] Result<SemanticVersion> parse_semantic_version(std::string_view text);

enum class VersionOp { Exact, Greater, GreaterEq, Less, LessEq, Tilde, Caret, Wildcard };

struct VersionComparator {
    VersionOp op = VersionOp::Caret;
    std::uint64_t major = 0;
    std::optional<std::uint64_t> minor; // absent when left out or written as a wildcard
    std::optional<std::uint64_t> patch;
    std::string pre;
};

struct VersionRequirement {
    std::vector<VersionComparator> comparators; // empty: "*", every version
};

// A missing operator means "^". InvalidInput with the parser's text.
[[nodiscard]] Result<VersionRequirement> parse_version_requirement(std::string_view text);

// True when the version meets every comparator. A pre-release version only satisfies a requirement
// with a comparator that names the same MAJOR.MINOR.PATCH and has a pre-release itself.
bool version_satisfies(VersionRequirement const& requirement, SemanticVersion const& version);

} // namespace quelvarn::core
