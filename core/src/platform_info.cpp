/*
 * Reports the product version, target OS and architecture compiled in from build_info.h, and
 * derives the resource directory from the executable's location.
 */
#include <core/platform_info.h>

#include "build_info.h"

namespace quelvarn::core {

std::string_view product_version() {
    return QUELVARN_BUILD_VERSION;
}
std::string_view target_os() {
    return QUELVARN_BUILD_TARGET_OS;
}
std::string_view target_arch() {
    return QUELVARN_BUILD_TARGET_ARCH;
}

std::filesystem::path resource_dir_for(std::filesystem::path const& executable) {
    // `/opt/q/bin/quelvarn` gives `/opt/q/bin/../share/quelvarn`; the `..` is left unresolved.
    return executable.parent_path() / ".." / "share" / "quelvarn";
}

} // namespace quelvarn::core
