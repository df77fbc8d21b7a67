#pragma once
// Runs work on a small file system of its own, so tests can meet a full disk without root: a forked
// child enters new user and mount namespaces and mounts a tmpfs over a folder. Where the system allows
// no user namespaces the answer is empty, and the test skips.

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <test_support/forked_child.h>

namespace quelvarn::test {

namespace small_tmpfs_detail {
inline bool write_proc_file(char const* path, std::string const& text) {
    std::ofstream file(path);
    file << text;
    file.close();
    return static_cast<bool>(file);
}
} // namespace small_tmpfs_detail

// `work`'s answer, run with a tmpfs of `bytes` mounted over `folder` (which must exist).
inline std::optional<std::string> run_on_small_tmpfs(std::filesystem::path const& folder, std::size_t bytes,
                                                     std::function<std::string()> const& work) {
    auto run = run_in_forked_child([&]() -> std::string {
        auto const uid = std::to_string(::getuid());
        auto const gid = std::to_string(::getgid());
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return "unavailable";
        using small_tmpfs_detail::write_proc_file;
        if (!write_proc_file("/proc/self/setgroups", "deny") ||
            !write_proc_file("/proc/self/uid_map", uid + " " + uid + " 1") ||
            !write_proc_file("/proc/self/gid_map", gid + " " + gid + " 1"))
            return "unavailable";
        auto const size = "size=" + std::to_string(bytes);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", folder.c_str(), "tmpfs", 0, size.c_str()) != 0)
            return "unavailable";
        return "ran:" + work();
    });
    if (!run.output.starts_with("ran:"))
        return std::nullopt;
    return run.output.substr(4);
}

// Writes a file named "filler" into `folder` until the file system refuses: false when it never did.
inline bool fill_up(std::filesystem::path const& folder) {
    std::FILE* file = std::fopen((folder / "filler").c_str(), "wb");
    if (!file)
        return false;
    std::string const block(4096, 'x');
    bool full = false;
    while (!full)
        full = std::fwrite(block.data(), 1, block.size(), file) != block.size() || std::fflush(file) != 0;
    bool const no_space = errno == ENOSPC;
    std::fclose(file);
    return no_space;
}

} // namespace quelvarn::test
