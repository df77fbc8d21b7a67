/*
 * Copies a plugin package folder into a staging folder and enforces the package rules on the way:
 * only regular files and folders, no symlinks, valid names, and limits on file count and total
 * bytes, with dot-named entries skipped. copy_tree walks the source recursively. It resolves each
 * destination through resolve_in_package and hands regular files to copy_one_file, which adds them
 * to running totals shared across the tree before copy_bytes moves the data. When an entrypoint is
 * given, its staged path is marked in an EntryHash so that file is hashed while it is written;
 * otherwise verify_entry_sha256 rereads the staged file. checked_digest compares the result with
 * the manifest's declared SHA-256.
 */
#include <plugins/install.h>

#include "package_copy.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <new>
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

// Builds an I/O error such as "cannot open <path>: <OS text>"; callers pass errno straight after
// the failing call, before anything else can change it.
CoreError io_failure(std::string_view action, fs::path const& path, int error_number) {
    return CoreError::io(fmt::format("cannot {} {}: {}", action, path.string(), core::os_error_text(error_number)));
}

// A refused package names its reason (and the file or the limit) for the page, which words it.
CoreError refused_package(std::string text, std::string reason) {
    return CoreError::plugin(std::move(text)).with("reason", std::move(reason));
}

// Used both when the directory walk sees an entry that is neither file nor folder and when a path
// opens but fstat shows it is not a regular file.
CoreError only_files_and_folders(std::string_view name) {
    return refused_package(fmt::format("only files and folders are allowed in a plugin package: {}", name),
                           "special_file")
        .with("file", std::string(name));
}

// Raised both when the walk sees a symlink and when open with O_NOFOLLOW fails with ELOOP, so a
// link swapped in after the walk is refused the same way.
CoreError no_links(std::string_view name) {
    return refused_package(fmt::format("symlinks are not allowed in a plugin package: {}", name), "link")
        .with("file", std::string(name));
}

// SHA-256 fed in pieces, so a large file is hashed without being held in memory.
class Sha256 {
public:
    Sha256()
        : m_context(EVP_MD_CTX_new()) {
        // Allocation or initialisation failure is reported as bad_alloc, so a constructed hasher
        // always holds an initialised SHA-256 context.
        if (!m_context || EVP_DigestInit_ex(m_context.get(), EVP_sha256(), nullptr) != 1)
            throw std::bad_alloc();
    }

    void update(char const* bytes, std::size_t size) { EVP_DigestUpdate(m_context.get(), bytes, size); }

    // Finalises the context, so it must come after the last update; the length OpenSSL reports
    // sets how many digest bytes become hex.
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(m_context.get(), digest, &length);
        return core::to_hex(digest, length);
    }

private:
    // Deleter so the context is freed with EVP_MD_CTX_free, including when the constructor throws
    // after the allocation succeeded.
    struct Free {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> m_context;
};

// 1 MiB: the largest single read in the user-space copy and hashing loops, and the size of the
// buffer they allocate.
constexpr std::size_t kChunkBytes = 1 << 20;

// Copies exactly `size` bytes or fewer when the source ends early; never more, so a file that grows
// during the copy cannot pass the size limit. With a hasher the bytes pass through this process and are
// hashed as they are written; otherwise the kernel copies them.
Status copy_bytes(int from, int to, std::uint64_t size, fs::path const& source, Sha256* hasher) {
    std::uint64_t left = size;
    // copy_file_range never hands the bytes to this process, so the kernel path is only possible
    // when nothing needs hashing.
    bool kernel_copy = hasher == nullptr;
    // Allocated lazily, so a kernel copy that succeeds throughout never allocates the 1 MiB
    // buffer.
    std::unique_ptr<char[]> buffer;
    while (left > 0) {
        ssize_t copied;
        if (kernel_copy) {
            // Null offsets make both descriptors advance their own file positions, so a later
            // fallback to read/write carries on where the kernel copy stopped.
            copied = ::copy_file_range(from, nullptr, to, nullptr, left, 0);
            // These errors mean the kernel cannot copy between these two files (different file
            // systems, no system call, unsupported file types); switching to read/write and
            // retrying the same step leaves the remaining count untouched.
            if (copied < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                kernel_copy = false;
                continue;
            }
        } else {
            if (!buffer)
                buffer = std::make_unique_for_overwrite<char[]>(kChunkBytes);
            // Each read is capped by both the remaining count and the buffer, e.g. with 2.5 MiB
            // left the reads ask for 1 MiB, 1 MiB, then 0.5 MiB.
            copied = ::read(from, buffer.get(), static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunkBytes)));
            if (copied > 0) {
                if (hasher)
                    hasher->update(buffer.get(), static_cast<std::size_t>(copied));
                // A write failure returns at once and leaves the destination partly written.
                TRY_VOID(core::write_all(to, std::string_view(buffer.get(), static_cast<std::size_t>(copied))));
            }
        }
        // EINTR repeats the step; on this path nothing between the failing call and this test sets
        // errno.
        if (copied < 0 && errno == EINTR)
            continue;
        if (copied < 0)
            return core::fail(io_failure("copy", source, errno));
        // Zero bytes means the source ended before `size`; the copy stops short without an error.
        if (copied == 0)
            break;
        // Both paths ask for at most `left` bytes, so `copied` never exceeds it and the
        // subtraction cannot wrap.
        left -= static_cast<std::uint64_t>(copied);
    }
    return {};
}

// The file the installation must hash, and its digest once the copy has written it.
struct EntryHash {
    // Compared with each destination in copy_one_file; only a file whose target path equals it
    // exactly is hashed.
    fs::path staged_path;
    // Stays empty unless the copy reached the entry file and finished both its bytes and its
    // permissions.
    std::optional<std::string> digest;
};

// Opens the source itself instead of trusting the walk's type, so a file replaced by a link or a
// special file after the walk is still refused. The counters are references shared by the whole
// tree.
Status copy_one_file(fs::path const& source, fs::path const& destination, std::string_view name,
                     std::uint64_t& file_count, std::uint64_t& byte_count, EntryHash* entry) {
    // O_NONBLOCK keeps the open from waiting when the name now refers to a FIFO, which the S_ISREG
    // check then rejects.
    int fd = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return core::fail(errno == ELOOP ? no_links(name) : io_failure("open", source, errno));
    core::UniqueFd from(fd);
    struct stat info {};
    // The size comes from the open descriptor, so the limits and the byte cap in copy_bytes apply
    // to the file actually opened.
    if (::fstat(from.get(), &info) != 0)
        return core::fail(io_failure("read", source, errno));
    if (!S_ISREG(info.st_mode))
        return core::fail(only_files_and_folders(name));
    auto size = static_cast<std::uint64_t>(info.st_size);
    // Totals grow before the checks, so the file that crosses a limit is refused before any of it
    // is written; with a limit of N files, the (N+1)th file fails.
    file_count += 1;
    byte_count += size;
    if (file_count > kMaxPackageFiles)
        return core::fail(
            refused_package(fmt::format("plugin package exceeds {} files", kMaxPackageFiles), "too_many_files")
                .with("limit", static_cast<std::int64_t>(kMaxPackageFiles)));
    if (byte_count > kMaxPackageBytes)
        return core::fail(
            refused_package(fmt::format("plugin package exceeds {} MiB", kMaxPackageBytes / (1024 * 1024)), "too_large")
                .with("limit_bytes", static_cast<std::int64_t>(kMaxPackageBytes)));
    // O_EXCL turns an existing destination into an error instead of overwriting it, and O_NOFOLLOW
    // refuses a link at the destination.
    auto to = core::open_fd(destination, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, info.st_mode & 0777);
    if (!to)
        return core::fail(CoreError::io(fmt::format("cannot create {}: {}", destination.string(), to.error().text)));
    std::optional<Sha256> hasher;
    // Only the one file whose target equals the resolved entrypoint is hashed, so every other file
    // can still take the kernel path.
    if (entry && destination == entry->staged_path)
        hasher.emplace();
    TRY_VOID(copy_bytes(from.get(), to->get(), size, source, hasher ? &*hasher : nullptr));
    // The creation mode was reduced by the umask; the package's own bits are what the copy keeps.
    if (::fchmod(to->get(), info.st_mode & 0777) != 0)
        return core::fail(io_failure("set permissions of", destination, errno));
    // Set only after bytes and permissions both succeeded, so a failed copy leaves entry->digest
    // empty.
    if (hasher)
        entry->digest = hasher->hex();
    return {};
}

// Every refusal returns at once and leaves whatever was already copied in the destination; hashing
// works the same at every depth because entry is passed down unchanged.
Status copy_tree(fs::path const& source, fs::path const& destination, std::uint64_t& file_count,
                 std::uint64_t& byte_count, EntryHash* entry) {
    std::error_code error;
    // An opening error is not reported here: the loop condition sees it and skips the body, and
    // the check after the loop reports it.
    fs::directory_iterator entries(source, error);
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        auto const& path = entries->path();
        auto name = path.filename().native();
        // UTF-8 is checked before the dot test, so even a dot-named entry with an invalid name
        // refuses the whole package.
        if (!core::is_valid_utf8(name))
            return core::fail(refused_package("non-utf8 file name in package", "file_name"));
        // Dot-named entries such as .git are skipped with everything inside them and count against
        // no limit.
        if (name.starts_with('.'))
            continue;
        if (auto checked = check_path_component(name); !checked)
            return core::fail(
                refused_package(fmt::format("package entry: {}", checked.error().display()), "file_name"));
        // symlink_status describes the link itself rather than its target, so links are caught
        // here instead of being followed.
        auto type = entries->symlink_status(error).type();
        // Leaves the loop for the shared report below, which gives a "cannot read" error naming
        // the source folder.
        if (error)
            break;
        if (type == fs::file_type::symlink)
            return core::fail(no_links(name));
        // The destination goes through resolve_in_package, so it stays inside the staging folder
        // by the same rules as any package path.
        auto target = TRY(resolve_in_package(destination, name));
        if (type == fs::file_type::directory) {
            // create_directories does not treat an existing folder as an error.
            fs::create_directories(target, error);
            if (error)
                return core::fail(io_failure("create", target, error.value()));
            // Children share the same counters and entry, so the limits apply to the whole
            // package, not to each folder.
            TRY_VOID(copy_tree(path, target, file_count, byte_count, entry));
        } else if (type == fs::file_type::regular) {
            TRY_VOID(copy_one_file(path, target, name, file_count, byte_count, entry));
        } else {
            return core::fail(only_files_and_folders(name));
        }
    }
    if (error)
        return core::fail(io_failure("read", source, error.value()));
    return {};
}

// Without a declared value the computed digest is returned unchecked. With one, surrounding white
// space is trimmed and ASCII case is ignored, so an uppercase hex value with a trailing newline
// still matches.
Result<std::string> checked_digest(std::string_view entrypoint, std::optional<std::string_view> declared,
                                   std::string digest) {
    if (declared) {
        auto expected = core::trim_white_space(*declared);
        if (!core::equal_ignoring_ascii_case(expected, digest))
            return core::fail(refused_package(fmt::format("{} does not match the SHA-256 its manifest declares "
                                                          "(expected {}, found {}); the package was not installed",
                                                          entrypoint, expected, digest),
                                              "entry_digest")
                                  .with("file", core::excerpt(entrypoint)));
    }
    return digest;
}

} // namespace

// Hashes bytes already in memory with a single OpenSSL call instead of the streaming class.
std::string sha256_file_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return core::to_hex(digest, length);
}

// Joins a relative path under folder one component at a time. Empty and "." components are
// dropped, ".." is refused outright instead of being collapsed, and every other component must
// pass check_path_component. E.g. folder "/p/" with "a//./b" gives "/p/a/b", while "a/../b" fails
// even though it would stay inside.
Result<fs::path> resolve_in_package(fs::path const& folder, std::string_view relative) {
    if (relative.starts_with('/'))
        return core::fail(
            CoreError::permission_denied(fmt::format("absolute path is not allowed: {}", core::excerpt(relative))));
    // "DIR/" (as shell completion writes it) names the folder DIR; left as it is, its empty last element
    // would fail the comparison below for every path inside.
    std::string_view text = folder.native();
    // The size > 1 test keeps the root "/" intact, while "DIR//" trims to "DIR".
    while (text.size() > 1 && text.ends_with('/'))
        text.remove_suffix(1);
    fs::path const base(text);
    auto joined = base;
    std::string_view rest = relative;
    while (!rest.empty()) {
        auto end = rest.find('/');
        auto component = rest.substr(0, end);
        // A trailing slash leaves an empty rest and ends the loop, so "a/" resolves like "a".
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (component.empty() || component == ".")
            continue;
        if (component == "..")
            return core::fail(
                CoreError::permission_denied(fmt::format("path traversal rejected: {}", core::excerpt(relative))));
        if (!core::is_valid_utf8(component))
            return core::fail(CoreError::invalid_input("non-utf8 path"));
        // The value returned by check_path_component is what gets appended, not the raw text.
        joined /= TRY(check_path_component(component));
    }
    // Every appended component passed the rule, so this holds; it stays as the last line of defence.
    auto [base_end, joined_end] = std::mismatch(base.begin(), base.end(), joined.begin(), joined.end());
    if (base_end != base.end())
        return core::fail(
            CoreError::permission_denied(fmt::format("path escapes its sandbox: {}", core::excerpt(relative))));
    (void)joined_end;
    return joined;
}

Status copy_package_tree(fs::path const& source, fs::path const& destination, std::uint64_t& file_count,
                         std::uint64_t& byte_count) {
    // No entry is hashed, and the counters carry on from whatever totals the caller passes in.
    return copy_tree(source, destination, file_count, byte_count, nullptr);
}

// Rereads the staged entry from disk. A missing entry fails at open with an I/O error, which
// copy_package_with_entry_digest relies on when the copy never met the entry.
Result<std::string> verify_entry_sha256(fs::path const& staged_dir, std::string_view entrypoint,
                                        std::optional<std::string_view> declared) {
    auto path = TRY(resolve_in_package(staged_dir, entrypoint));
    auto file = core::open_fd(path, O_RDONLY);
    if (!file)
        return core::fail(CoreError::io(fmt::format("cannot read {}: {}", path.string(), file.error().text)));
    Sha256 hasher;
    auto buffer = std::make_unique_for_overwrite<char[]>(kChunkBytes);
    for (;;) {
        // Hashes the whole file as it is on disk now, in reads of at most 1 MiB.
        auto got = ::read(file->get(), buffer.get(), kChunkBytes);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return core::fail(io_failure("read", path, errno));
        if (got == 0)
            break;
        hasher.update(buffer.get(), static_cast<std::size_t>(got));
    }
    return checked_digest(entrypoint, declared, hasher.hex());
}

Result<std::optional<std::string>> copy_package_with_entry_digest(fs::path const& source, fs::path const& staged_dir,
                                                                  std::optional<std::string_view> entrypoint,
                                                                  std::optional<std::string_view> declared) {
    // The totals start at zero for each call, so the limits apply to this package alone.
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::optional<EntryHash> entry;
    // A failed resolve is not reported yet: entry stays empty, the copy runs first so its failures
    // come before entry failures, and the reread below repeats the resolve and fails with its
    // error.
    if (entrypoint)
        if (auto staged_path = resolve_in_package(staged_dir, *entrypoint))
            entry = EntryHash{std::move(*staged_path), std::nullopt};
    TRY_VOID(copy_tree(source, staged_dir, files, bytes, entry ? &*entry : nullptr));
    if (!entrypoint)
        return std::optional<std::string>();
    // Not met during the copy (a hidden or missing entry): reading the staged copy gives the failure.
    if (!entry || !entry->digest)
        return std::optional<std::string>(TRY(verify_entry_sha256(staged_dir, *entrypoint, declared)));
    // The digest is moved out because entry is not used after this.
    return std::optional<std::string>(TRY(checked_digest(*entrypoint, declared, std::move(*entry->digest))));
}

} // namespace quelvarn::plugins
