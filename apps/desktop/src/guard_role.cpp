#include "guard_role.h"

#include <cstdio>

namespace quelvarn::desktop {

// TODO(#10): hand over to the server guard's loop once the inference server code provides it.
int run_guard_role(std::vector<std::string> const&) {
    std::fputs("usage: __quelvarn-backend-guard <parent pid> <backend pid> <backend start time>\n", stderr);
    return 2;
}

} // namespace quelvarn::desktop
