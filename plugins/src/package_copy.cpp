#include <plugins/install.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <core/fd.h>
#include <core/ids.h>
#include <core/text.h>

namespace quelvarn::plugins {

using core::CoreError;
using core::Result;
using core::Status;
namespace fs = std::filesystem;

namespace {

CoreError io_failure(std::string_view action, fs::path const& path, int error_number) {
    return CoreError::io(fmt::format("cannot {} {}: {}", action, path.string(), core::os_error_text(error_number)));
}

CoreError only_files_and_folders(std::string_view name) {
    return CoreError::plugin(fmt::format("only files and folders are allowed in a plugin package: {}", name));
}

CoreError no_links(std::string_view name) {
    return CoreError::plugin(fmt::format("symlinks are not allowed in a plugin package: {}", name));
}

// Copies exactly `size` bytes or fewer when the source ends early; never more, so a file that grows
// during the copy cannot pass the size limit.
Status copy_bytes(int from, int to, std::uint64_t size, fs::path const& source) {
    std::uint64_t left = size;
    bool kernel_copy = true;
    while (left > 0) {
        ssize_t copied;
        if (kernel_copy) {
            copied = ::copy_file_range(from, nullptr, to, nullptr, left, 0);
            if (copied < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                kernel_copy = false;
                continue;
            }
        } else {
            char buffer[262'144];
            copied = ::read(from, buffer, static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof buffer)));
            if (copied > 0)
                TRY_VOID(core::write_all(to, std::string_view(buffer, static_cast<std::size_t>(copied))));
        }
        if (copied < 0 && errno == EINTR)
            continue;
        if (copied < 0)
            return core::fail(io_failure("copy", source, errno));
        if (copied == 0)
            break;
        left -= static_cast<std::uint64_t>(copied);
    }
    return {};
}

Status copy_one_file(fs::path const& source, fs::path const& destination, std::string_view name,
                     std::uint64_t& file_count, std::uint64_t& byte_count) {
    int fd = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return core::fail(errno == ELOOP ? no_links(name) : io_failure("open", source, errno));
    core::UniqueFd from(fd);
    struct stat info {};
    if (::fstat(from.get(), &info) != 0)
        return core::fail(io_failure("read", source, errno));
    if (!S_ISREG(info.st_mode))
        return core::fail(only_files_and_folders(name));
    auto size = static_cast<std::uint64_t>(info.st_size);
    file_count += 1;
    byte_count += size;
    if (file_count > kMaxPackageFiles)
        return core::fail(CoreError::plugin(fmt::format("plugin package exceeds {} files", kMaxPackageFiles)));
    if (byte_count > kMaxPackageBytes)
        return core::fail(
            CoreError::plugin(fmt::format("plugin package exceeds {} MiB", kMaxPackageBytes / (1024 * 1024))));
    auto to = core::open_fd(destination, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, info.st_mode & 0777);
    if (!to)
        return core::fail(CoreError::io(fmt::format("cannot create {}: {}", destination.string(), to.error().text)));
    TRY_VOID(copy_bytes(from.get(), to->get(), size, source));
    // The creation mode was reduced by the umask; the package's own bits are what the copy keeps.
    if (::fchmod(to->get(), info.st_mode & 0777) != 0)
        return core::fail(io_failure("set permissions of", destination, errno));
    return {};
}

} // namespace

std::string sha256_file_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return core::to_hex(digest, length);
}

Result<fs::path> resolve_in_package(fs::path const& base, std::string_view relative) {
    if (relative.starts_with('/'))
        return core::fail(CoreError::permission_denied(fmt::format("absolute path is not allowed: {}", relative)));
    auto joined = base;
    std::string_view rest = relative;
    while (!rest.empty()) {
        auto end = rest.find('/');
        auto component = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (component.empty() || component == ".")
            continue;
        if (component == "..")
            return core::fail(CoreError::permission_denied(fmt::format("path traversal rejected: {}", relative)));
        if (!core::is_valid_utf8(component))
            return core::fail(CoreError::invalid_input("non-utf8 path"));
        joined /= TRY(check_path_component(component));
    }
    // Every appended component passed the rule, so this holds; it stays as the last line of defence.
    auto [base_end, joined_end] = std::mismatch(base.begin(), base.end(), joined.begin(), joined.end());
    if (base_end != base.end())
        return core::fail(CoreError::permission_denied(fmt::format("path escapes its sandbox: {}", relative)));
    (void)joined_end;
    return joined;
}

Status copy_package_tree(fs::path const& source, fs::path const& destination, std::uint64_t& file_count,
                         std::uint64_t& byte_count) {
    std::error_code error;
    fs::directory_iterator entries(source, error);
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        auto const& path = entries->path();
        auto name = path.filename().native();
        if (!core::is_valid_utf8(name))
            return core::fail(CoreError::plugin("non-utf8 file name in package"));
        if (name.starts_with('.'))
            continue;
        if (auto checked = check_path_component(name); !checked)
            return core::fail(CoreError::plugin(fmt::format("package entry: {}", checked.error().display())));
        auto type = entries->symlink_status(error).type();
        if (error)
            break;
        if (type == fs::file_type::symlink)
            return core::fail(no_links(name));
        auto target = TRY(resolve_in_package(destination, name));
        if (type == fs::file_type::directory) {
            fs::create_directories(target, error);
            if (error)
                return core::fail(io_failure("create", target, error.value()));
            TRY_VOID(copy_package_tree(path, target, file_count, byte_count));
        } else if (type == fs::file_type::regular) {
            TRY_VOID(copy_one_file(path, target, name, file_count, byte_count));
        } else {
            return core::fail(only_files_and_folders(name));
        }
    }
    if (error)
        return core::fail(io_failure("read", source, error.value()));
    return {};
}

Result<std::string> verify_entry_sha256(fs::path const& staged_dir, std::string_view entrypoint,
                                        std::optional<std::string_view> declared) {
    auto path = TRY(resolve_in_package(staged_dir, entrypoint));
    auto bytes = core::read_file(path);
    if (!bytes)
        return core::fail(CoreError::io(fmt::format("cannot read {}: {}", path.string(), bytes.error().text)));
    auto digest = sha256_file_hex(*bytes);
    if (declared) {
        auto expected = core::trim_white_space(*declared);
        if (!core::equal_ignoring_ascii_case(expected, digest))
            return core::fail(CoreError::plugin(fmt::format(
                "{} does not match the SHA-256 its manifest declares (expected {}, found {}); the package was not "
                "installed",
                entrypoint, expected, digest)));
    }
    return digest;
}

} // namespace quelvarn::plugins
