#pragma once
// The reference side of a comparison: command-line tools run through the shell.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

namespace quelvarn::bench {

// Runs the command once; a failure ends the benchmark with the command in its error. True when it succeeded.
inline bool run_or_skip(benchmark::State& state, std::string const& command) {
    if (std::system(command.c_str()) == 0)
        return true;
    state.SkipWithError(("failed: " + command).c_str());
    return false;
}

// A download with curl trusting `ca_file`, followed by `sync` of the file, so that the file is on the
// disk when it returns, as a verified download of ours is (curl is asked to ignore proxies: loopback).
inline std::string curl_download_command(std::filesystem::path const& ca_file, std::string const& url,
                                         std::filesystem::path const& file) {
    return "curl -s --noproxy '*' --cacert '" + ca_file.string() + "' -o '" + file.string() + "' '" + url +
           "' && sync '" + file.string() + "'";
}

// The curl side of a download comparison: each iteration starts without the file.
inline void download_with_curl(benchmark::State& state, std::filesystem::path const& ca_file, std::string const& url,
                               std::filesystem::path const& file) {
    auto const command = curl_download_command(ca_file, url, file);
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(file);
        state.ResumeTiming();
        if (!run_or_skip(state, command))
            return;
    }
}

} // namespace quelvarn::bench
