/*
 * Computes the SHA-256 of a file, judges it against an expected digest and checks an installed
 * model's file on that basis. sha256_file streams the file through an OpenSSL digest context in
 * fixed-size reads. judge_digest sorts the hex result into one of three Verification alternatives.
 * verify_installed_model ties these to the model's record: it checks the recorded size when no
 * digest was published, compares the file with the digest recorded at install, and then writes the
 * sidecar with the outcome.
 */
#include <models/checksum.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <core/fd.h>
#include <core/ids.h>
#include <core/text.h>
#include <models/model_store.h>

namespace quelvarn::models {

using core::CoreError;
using core::Result;

namespace {

// Each read asks for up to 256 KiB, into one buffer that is allocated once and reused for the
// whole file.
constexpr std::size_t kReadBytes = 262'144;

// Frees the digest context on every return, the early failures included.
struct DigestContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;

} // namespace

core::ErrorFields checksum_mismatch_fields() {
    return {{"reason", std::string("checksum_mismatch")}};
}

Result<std::string> sha256_file(std::filesystem::path const& path) {
    auto fd = core::open_fd(path, O_RDONLY);
    if (!fd)
        return core::fail(CoreError::io(fmt::format("cannot open {}: {}", path.string(), fd.error().text)));
    ::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return core::fail(CoreError::runtime("cannot start a SHA-256 computation"));
    std::vector<unsigned char> buffer(kReadBytes);
    for (;;) {
        auto got = ::read(fd->get(), buffer.data(), buffer.size());
        // A read interrupted by a signal is retried rather than reported.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return core::fail(
                CoreError::io(fmt::format("cannot read {}: {}", path.string(), core::os_error_text(errno))));
        // End of file; an empty file gets here at once and yields the digest of no bytes.
        if (got == 0)
            break;
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // For SHA-256 the length comes back as 32, so the hex text is 64 characters.
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
        return core::fail(CoreError::runtime("cannot finish a SHA-256 computation"));
    return core::to_hex(digest, length);
}

Result<Verification> verify_file_sha256(std::filesystem::path const& path, std::optional<std::string_view> expected) {
    return judge_digest(TRY(sha256_file(path)), expected);
}

// Case is ignored, so an expected digest written in capitals still matches; a mismatch keeps both
// texts, the expected one first, for the caller.
Verification judge_digest(std::string actual, std::optional<std::string_view> expected) {
    if (!expected)
        return Verification(NoTrustedChecksum{std::move(actual)});
    if (core::equal_ignoring_ascii_case(*expected, actual))
        return Verification(DigestVerified{std::move(actual)});
    return Verification(DigestMismatch{std::string(*expected), std::move(actual)});
}

// Passes when no size was recorded. Otherwise the file's current size from stat goes to
// differs_from_record, and a difference fails as a damaged model naming both sizes.
core::Status check_installed_size(InstalledModel const& model, std::filesystem::path const& weights) {
    auto const& recorded = model.descriptor.file_size_bytes;
    if (!recorded)
        return {};
    struct stat metadata {};
    if (::stat(weights.c_str(), &metadata) != 0)
        return core::fail(core::last_os_error());
    auto const size = static_cast<std::uint64_t>(metadata.st_size);
    if (!differs_from_record(model.descriptor, size))
        return {};
    auto text = fmt::format("the file of {} has {} bytes, but it had {} when it was installed: it is incomplete or "
                            "damaged",
                            model.descriptor.id, size, *recorded);
    return core::fail(damaged_model(CoreError::invalid_input(std::move(text)), model.descriptor.id));
}

Result<Verification> verify_installed_model(std::filesystem::path const& folder, std::string_view id) {
    auto model = TRY(read_installed_model(folder, id));
    auto path = TRY(model_file_path(folder, id));
    auto const& expected = model.descriptor.sha256;
    // Without a published digest the file is held to what was recorded when it was installed: its size,
    // the plainer sign of a cut-off copy, then its digest. With one, the published digest judges the file.
    if (!expected)
        TRY_VOID(check_installed_size(model, path));
    auto outcome = TRY(verify_file_sha256(path, expected ? std::optional<std::string_view>(*expected) : std::nullopt));
    // Only a file without a published digest reaches here. A recorded digest that disagrees fails
    // it, one that agrees marks the outcome, and without a record the outcome is left as it came.
    if (auto* own = std::get_if<NoTrustedChecksum>(&outcome))
        if (auto recorded = recorded_sha256(path)) {
            if (!core::equal_ignoring_ascii_case(*recorded, own->actual)) {
                auto text = fmt::format("the file of {} has the SHA-256 {}, but it had {} when it was installed: it "
                                        "is damaged or was changed",
                                        core::excerpt(model.descriptor.id), own->actual, core::excerpt(*recorded));
                return core::fail(damaged_model(CoreError::invalid_input(std::move(text)), model.descriptor.id));
            }
            own->matches_record = true;
        }
    // The published file is what the record describes from now on: a size it was listed with that was
    // wrong would otherwise keep it damaged.
    if (std::holds_alternative<DigestVerified>(outcome)) {
        // The non-throwing overload: if the size cannot be read, the old record stays.
        std::error_code unreadable;
        auto const size = std::filesystem::file_size(path, unreadable);
        if (!unreadable)
            model.descriptor.file_size_bytes = size;
    }
    // A DigestMismatch is written and returned as an outcome, not as a failure; any outcome is
    // returned only once the sidecar is written.
    TRY_VOID(write_sidecar(path, model.descriptor, outcome));
    return outcome;
}

} // namespace quelvarn::models
