// quelvarn-stand-in-hub FOLDER [--repo OWNER/REPO [fault options]]: a local HTTPS model hub on 127.0.0.1,
// for trying downloads and links by hand or from another test program.
//
// Without --repo it serves the files of FOLDER at any ".../resolve/.../{name}" address. With --repo every
// file below FOLDER is published as that repository's `main` commit, with the hub's revision, folder
// listing and file routes; SIGHUP reads FOLDER again and moves `main` to a new commit. Files are streamed
// from disk as they are at each request (real-sized models need no memory); publishing reads each once
// for its SHA-256. Fault options:
//   --private  --disabled  --gated JSON  --sha TEXT  --no-license
//   --unlisted PATH  --no-lfs PATH  --oid PATH=TEXT  --oid-capitals PATH
//   --status-revision N  --status-tree N  --status-file N  --ignore-range
// Prints
//     QUELVARN_HUB_URL=https://127.0.0.1:{port}
//     QUELVARN_CA_FILE={path of the certificate}
//     QUELVARN_HUB_COMMIT={commit}              (with --repo, again after every move)
// then one line per request ("GET {path} range={Range or -}"), and stops at SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <test_support/stand_in_hub.h>

namespace {

namespace fs = std::filesystem;
using quelvarn::test::HubFileOptions;
using quelvarn::test::HubRepoFile;
using quelvarn::test::HubRepoOptions;
using quelvarn::test::StandInFault;
using quelvarn::test::StandInHub;

struct Options {
    fs::path folder;
    std::optional<std::string> owner;
    std::string repo;
    HubRepoOptions repo_options;
    std::map<std::string, HubFileOptions> files;
    std::map<StandInHub::Route, int> statuses;
    bool ignore_range = false;
};

int usage() {
    std::fprintf(stderr, "usage: quelvarn-stand-in-hub FOLDER [--repo OWNER/REPO [fault options]]\n");
    return 2;
}

// Reads the options; false on wrong use.
bool read_options(int argc, char** argv, Options& options) {
    if (argc < 2 || !fs::is_directory(argv[1]))
        return false;
    options.folder = fs::absolute(argv[1]);
    for (int index = 2; index < argc; ++index) {
        std::string const word = argv[index];
        auto value = [&]() -> std::optional<std::string> {
            return index + 1 < argc ? std::optional<std::string>(argv[++index]) : std::nullopt;
        };
        auto number = [&]() {
            auto text = value();
            return text ? std::atoi(text->c_str()) : 0;
        };
        if (word == "--repo") {
            auto text = value().value_or("");
            auto slash = text.find('/');
            if (slash == std::string::npos)
                return false;
            options.owner = text.substr(0, slash);
            options.repo = text.substr(slash + 1);
        } else if (word == "--private") {
            options.repo_options.is_private = true;
        } else if (word == "--disabled") {
            options.repo_options.disabled = true;
        } else if (word == "--gated") {
            options.repo_options.gated = value();
        } else if (word == "--sha") {
            options.repo_options.sha = value();
        } else if (word == "--no-license") {
            options.repo_options.license.reset();
        } else if (word == "--unlisted") {
            options.files[value().value_or("")].listed = false;
        } else if (word == "--no-lfs") {
            options.files[value().value_or("")].lfs = false;
        } else if (word == "--oid") {
            auto text = value().value_or("");
            auto equals = text.find('=');
            if (equals == std::string::npos)
                return false;
            options.files[text.substr(0, equals)].oid = text.substr(equals + 1);
        } else if (word == "--oid-capitals") {
            options.files[value().value_or("")].oid_in_capitals = true;
        } else if (word == "--status-revision") {
            options.statuses[StandInHub::Route::Revision] = number();
        } else if (word == "--status-tree") {
            options.statuses[StandInHub::Route::Tree] = number();
        } else if (word == "--status-file") {
            options.statuses[StandInHub::Route::File] = number();
        } else if (word == "--ignore-range") {
            options.ignore_range = true;
        } else {
            return false;
        }
    }
    return options.owner || (options.files.empty() && options.statuses.empty() && !options.ignore_range);
}

std::vector<HubRepoFile> files_below(fs::path const& folder) {
    std::vector<HubRepoFile> files;
    for (auto const& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            files.push_back({fs::relative(entry.path(), folder).generic_string(), {}, entry.path()});
    return files;
}

// Publishes FOLDER as a new commit of the repository with the chosen faults, and prints the commit.
void publish(StandInHub& hub, Options const& options) {
    auto const commit = hub.publish(*options.owner, options.repo, files_below(options.folder));
    hub.set_repo_options(*options.owner, options.repo, options.repo_options);
    for (auto const& [path, file_options] : options.files)
        hub.set_file_options(*options.owner, options.repo, path, file_options);
    for (auto const& [route, status] : options.statuses)
        hub.set_route_fault(*options.owner, options.repo, route, StandInFault::answer(status));
    if (options.ignore_range)
        hub.set_route_fault(*options.owner, options.repo, StandInHub::Route::File,
                            StandInFault::of(StandInFault::Kind::IgnoreRange));
    std::printf("QUELVARN_HUB_COMMIT=%s\n", commit.c_str());
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!read_options(argc, argv, options))
        return usage();
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr); // every thread started below inherits the mask

    auto hub = StandInHub::start();
    if (!hub) {
        std::fprintf(stderr, "quelvarn-stand-in-hub: %s\n", hub.error().display().c_str());
        return 1;
    }
    auto& server = (*hub)->server();
    server.serve_folder(options.folder);
    std::printf("QUELVARN_HUB_URL=%s\nQUELVARN_CA_FILE=%s\n", server.base_url().c_str(), server.ca_file().c_str());
    if (options.owner)
        publish(**hub, options);
    std::fflush(stdout);

    // Prints new requests every 100 ms until a stop signal arrives.
    std::size_t printed = 0;
    timespec const step{0, 100'000'000};
    for (;;) {
        auto requests = server.requests();
        for (; printed < requests.size(); ++printed)
            std::printf("GET %s range=%s\n", requests[printed].path.c_str(),
                        requests[printed].range ? requests[printed].range->c_str() : "-");
        std::fflush(stdout);
        auto const signal = sigtimedwait(&signals, nullptr, &step);
        if (signal == SIGHUP && options.owner)
            publish(**hub, options);
        else if (signal > 0 && signal != SIGHUP)
            break;
    }
    return 0;
}
