// quelvarn-stand-in-hub FOLDER: serves the files of FOLDER at any ".../resolve/.../{name}" address over
// HTTPS on 127.0.0.1, for trying downloads by hand or from another test program. Prints
//     QUELVARN_HUB_URL=https://127.0.0.1:{port}
//     QUELVARN_CA_FILE={path of the certificate}
// then one line per request ("GET {path} range={Range or -}"), and stops at SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <filesystem>

#include <test_support/https_stand_in.h>

int main(int argc, char** argv) {
    if (argc != 2 || !std::filesystem::is_directory(argv[1])) {
        std::fprintf(stderr, "usage: quelvarn-stand-in-hub FOLDER\n");
        return 2;
    }
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr); // every thread started below inherits the mask

    auto stand_in = quelvarn::test::HttpsStandIn::start();
    if (!stand_in) {
        std::fprintf(stderr, "quelvarn-stand-in-hub: %s\n", stand_in.error().display().c_str());
        return 1;
    }
    (*stand_in)->serve_folder(std::filesystem::absolute(argv[1]));
    std::printf("QUELVARN_HUB_URL=%s\nQUELVARN_CA_FILE=%s\n", (*stand_in)->base_url().c_str(),
                (*stand_in)->ca_file().c_str());
    std::fflush(stdout);

    // Prints new requests every 100 ms until a stop signal arrives.
    std::size_t printed = 0;
    timespec const step{0, 100'000'000};
    for (;;) {
        auto requests = (*stand_in)->requests();
        for (; printed < requests.size(); ++printed)
            std::printf("GET %s range=%s\n", requests[printed].path.c_str(),
                        requests[printed].range ? requests[printed].range->c_str() : "-");
        std::fflush(stdout);
        if (sigtimedwait(&stop_signals, nullptr, &step) > 0)
            break;
    }
    return 0;
}
