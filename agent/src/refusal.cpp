/*
 * Turns a refusal into the short code and the sentence shown for it, and into the two error types
 * callers report. The table is indexed by the kind's numeric value, so its rows must keep the
 * enum's order.
 */
#include <agent/refusal.h>

#include <array>

namespace quelvarn::agent {

namespace {

struct RefusalText {
    std::string_view code;
    std::string_view message; // unreachable: the prefix of its carried text
};

// In RefusalKind order.
constexpr std::array<RefusalText, 6> kRefusals = {{
    {"traversal", "that path tries to leave the folder you granted"},
    {"link_on_path", "that path goes through a link, and Quelvarn does not follow links out of a granted folder"},
    {"outside_grant", "that path is outside every folder you granted"},
    {"not_an_ordinary_file", "that is not an ordinary file or folder, so Quelvarn will not read it"},
    {"changed_underneath", "that path changed between being checked and being opened, so it was not read"},
    {"unreachable", "that path could not be inspected: "},
}};

// The kind is cast straight to an index, so each RefusalKind value must fall within the six rows.
RefusalText const& text_of(Refusal const& refusal) {
    return kRefusals[static_cast<std::size_t>(refusal.kind)];
}

} // namespace

std::string_view refusal_code(Refusal const& refusal) {
    return text_of(refusal).code;
}

std::string refusal_message(Refusal const& refusal) {
    std::string message(text_of(refusal).message);
    // Only an unreachable refusal carries its detail; every other kind leaves the detail out of
    // the message.
    if (refusal.kind == RefusalKind::Unreachable)
        message += refusal.detail;
    return message;
}

core::CommandError refusal_command_error(Refusal const& refusal) {
    // The code gains an "agent." prefix, so a traversal refusal becomes "agent.traversal".
    return {"agent." + std::string(refusal_code(refusal)), refusal_message(refusal)};
}

core::CoreError refusal_core_error(Refusal const& refusal) {
    // Unreachable becomes not_found, and every other kind becomes unsupported.
    if (refusal.kind == RefusalKind::Unreachable)
        return core::CoreError::not_found(refusal_message(refusal));
    return core::CoreError::unsupported(refusal_message(refusal));
}

} // namespace quelvarn::agent
