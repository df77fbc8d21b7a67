/*
 * Computes SHA-256 digests as lowercase hex, either in one OpenSSL call over bytes in memory or by
 * streaming a file through an EVP context in 1 MiB pieces.
 */
#include <test_support/digest.h>

#include <fstream>
#include <memory>
#include <vector>

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace quelvarn::test {

namespace {

std::string hex(unsigned char const* digest, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t index = 0; index < size; ++index) {
        // High nibble first, two characters per byte: 0xAB gives "ab", and a 32-byte digest gives
        // 64 characters.
        text += kDigits[digest[index] >> 4];
        text += kDigits[digest[index] & 15];
    }
    return text;
}

} // namespace

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(), digest);
    return hex(digest, sizeof digest);
}

std::optional<std::string> sha256_file_hex(std::filesystem::path const& path) {
    std::ifstream file(path, std::ios::binary);
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Any failure, a file that cannot be opened included, gives nullopt instead of a digest.
    if (!file || !context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return std::nullopt;
    std::vector<char> piece(1 << 20);
    while (file) {
        file.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        // The last read comes up short and sets eof and fail, but gcount still holds its bytes, so
        // they are hashed before the loop ends.
        if (file.gcount() > 0 &&
            EVP_DigestUpdate(context.get(), piece.data(), static_cast<std::size_t>(file.gcount())) != 1)
            return std::nullopt;
    }
    // The loop also ends on a read error; only end of file means the whole file was hashed.
    if (!file.eof())
        return std::nullopt;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
        return std::nullopt;
    return hex(digest, length);
}

} // namespace quelvarn::test
