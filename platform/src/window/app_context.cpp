#include <platform_window/app_context.h>

namespace quelvarn::platform {

bool is_app_address(std::string_view address) {
    if (!address.starts_with(kAppOrigin))
        return false;
    auto rest = address.substr(kAppOrigin.size());
    // The origin must end here: "quelvarn://localhost.example/" or ":8080" is another origin.
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

} // namespace quelvarn::platform
