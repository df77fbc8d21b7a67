#include <agent/refusal.h>

namespace quelvarn::agent {

std::string_view refusal_code(Refusal const& refusal) {
    switch (refusal.kind) {
    case RefusalKind::Traversal:
        return "traversal";
    case RefusalKind::LinkOnPath:
        return "link_on_path";
    case RefusalKind::OutsideGrant:
        return "outside_grant";
    case RefusalKind::NotAnOrdinaryFile:
        return "not_an_ordinary_file";
    case RefusalKind::ChangedUnderneath:
        return "changed_underneath";
    case RefusalKind::Unreachable:
        return "unreachable";
    }
    return "unreachable";
}

std::string refusal_message(Refusal const& refusal) {
    switch (refusal.kind) {
    case RefusalKind::Traversal:
        return "that path tries to leave the folder you granted";
    case RefusalKind::LinkOnPath:
        return "that path goes through a link, and Quelvarn does not follow links out of a granted folder";
    case RefusalKind::OutsideGrant:
        return "that path is outside every folder you granted";
    case RefusalKind::NotAnOrdinaryFile:
        return "that is not an ordinary file or folder, so Quelvarn will not read it";
    case RefusalKind::ChangedUnderneath:
        return "that path changed between being checked and being opened, so it was not read";
    case RefusalKind::Unreachable:
        break;
    }
    return "that path could not be inspected: " + refusal.detail;
}

core::CommandError refusal_command_error(Refusal const& refusal) {
    return {"agent." + std::string(refusal_code(refusal)), refusal_message(refusal)};
}

core::CoreError refusal_core_error(Refusal const& refusal) {
    if (refusal.kind == RefusalKind::Unreachable)
        return core::CoreError::not_found(refusal_message(refusal));
    return core::CoreError::unsupported(refusal_message(refusal));
}

} // namespace quelvarn::agent
