#pragma once
// Why the path jail (or a tool behind it) refused a path. Refusals are values: the page sees them as
// the code "agent.{code}" with the refusal's own text; the command line as not found or unsupported.

#include <expected>
#include <string>
#include <string_view>

#include <core/error.h>

namespace quelvarn::agent {

enum class RefusalKind { Traversal, LinkOnPath, OutsideGrant, NotAnOrdinaryFile, ChangedUnderneath, Unreachable };

struct Refusal {
    RefusalKind kind;
    // Unreachable only: what could not be inspected and why ("{path}: {system error}" from the jail).
    std::string detail;

    static Refusal traversal() { return {RefusalKind::Traversal, {}}; }
    static Refusal link_on_path() { return {RefusalKind::LinkOnPath, {}}; }
    static Refusal outside_grant() { return {RefusalKind::OutsideGrant, {}}; }
    static Refusal not_an_ordinary_file() { return {RefusalKind::NotAnOrdinaryFile, {}}; }
    static Refusal changed_underneath() { return {RefusalKind::ChangedUnderneath, {}}; }
    static Refusal unreachable(std::string detail) { return {RefusalKind::Unreachable, std::move(detail)}; }

    bool operator==(Refusal const&) const = default;
};

template <typename T> using JailResult = std::expected<T, Refusal>;

// "traversal", "link_on_path", …
std::string_view refusal_code(Refusal const& refusal);
// The user text, e.g. "that path could not be inspected: {detail}".
std::string refusal_message(Refusal const& refusal);

// The page's failure: code "agent.{code}", the refusal's text.
core::CommandError refusal_command_error(Refusal const& refusal);
// The command line's failure: unreachable is not found, every other refusal unsupported.
core::CoreError refusal_core_error(Refusal const& refusal);

} // namespace quelvarn::agent
