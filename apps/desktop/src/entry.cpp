#include <desktop/entry.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <core/platform_info.h>
#include <desktop/logfile.h>

namespace quelvarn::desktop {

int run(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> arguments(argv + 1, argv + argc);
    setup_logging();
    for (auto const& argument : arguments) {
        if (argument == "--version" || argument == "-V") {
            fmt::print("quelvarn-desktop {}\n", core::product_version());
            return 0;
        }
    }
    fmt::print(stderr, "quelvarn-desktop: the window application is not available in this build yet\n");
    return 1;
}

} // namespace quelvarn::desktop
