/*
 * Produces identifiers and clock readings: random UUID text from libuuid, bytes from the kernel's
 * getrandom, a 64-bit random number built from eight such bytes, Unix time in seconds,
 * milliseconds or nanoseconds, a request id from the clock and the process id, and lower-case hex
 * text.
 */
#include <core/ids.h>

#include <cerrno>
#include <chrono>

#include <sys/random.h>
#include <unistd.h>

#include <fmt/format.h>
#include <uuid/uuid.h>

namespace quelvarn::core {

std::string uuid_v4() {
    uuid_t bytes;
    uuid_generate_random(bytes);
    // 36 characters of UUID text plus the terminating NUL that uuid_unparse_lower writes.
    char text[37];
    uuid_unparse_lower(bytes, text);
    return text;
}

Result<std::vector<std::uint8_t>> secure_random_bytes(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    // The kernel's generator, the one a crypto library seeds from; it blocks only until the kernel
    // has gathered its first entropy after boot.
    std::size_t filled = 0;
    while (filled < count) {
        // getrandom may return fewer bytes than asked, so the loop fills the rest; a signal during
        // the wait retries, while any other error or a zero return fails the call.
        auto const got = ::getrandom(bytes.data() + filled, count - filled, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return fail(CoreError::runtime("the secure random source failed"));
        filled += static_cast<std::size_t>(got);
    }
    return bytes;
}

Result<std::uint64_t> secure_random_u64() {
    auto bytes = TRY(secure_random_bytes(8));
    std::uint64_t value = 0;
    // Big-endian: the first byte ends up in the top eight bits.
    for (auto byte : bytes)
        value = (value << 8) | byte;
    return value;
}

namespace {
template <typename Unit> std::int64_t since_epoch() {
    auto count = std::chrono::duration_cast<Unit>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 gives a negative count, which is clamped to 0 so callers always see
    // a non-negative time.
    return count < 0 ? 0 : static_cast<std::int64_t>(count);
}
} // namespace

std::int64_t unix_now() {
    return since_epoch<std::chrono::seconds>();
}
std::int64_t unix_now_millis() {
    return since_epoch<std::chrono::milliseconds>();
}
unsigned __int128 unix_now_nanos() {
    return static_cast<unsigned __int128>(since_epoch<std::chrono::nanoseconds>());
}

std::string new_request_id() {
    auto const nanos = unix_now_nanos();
    auto const pid = static_cast<std::uint64_t>(::getpid());
    // since_epoch returns a non-negative int64, so nanos fits in 64 bits and its top half is 0;
    // high is thus the process id and low the nanosecond time, 32 hex characters in all.
    auto const high = static_cast<std::uint64_t>(nanos >> 64) ^ pid;
    auto const low = static_cast<std::uint64_t>(nanos);
    return hex_padded(high, 16) + hex_padded(low, 16);
}

std::string to_hex(std::uint8_t const* bytes, std::size_t count) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        // High nibble first: byte 0xA7 yields 'a' and then '7'.
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}

std::string hex_padded(std::uint64_t value, int width) {
    // Zero-padded to at least width digits, e.g. 255 with width 4 gives `00ff`; a longer value is
    // not cut.
    return fmt::format("{:0{}x}", value, width);
}

} // namespace quelvarn::core
