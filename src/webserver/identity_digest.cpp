/*
 * Reads the key texts from the configuration and derives the two digests from them. ReadDigestKeys
 * checks the lengths and the insertion point once, so ComputeIdentityDigests needs no error
 * result. That function builds two key texts around the same time, reduces each with MD5 and uses
 * the result as the HMAC key over one shared message.
 */
#include "webserver/identity_digest.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fmt/format.h>

#include <algorithm>

#include "configs/config_file.hpp"

namespace quodex::web {
namespace {

constexpr std::string_view kSection = "Quodex";
constexpr std::size_t kMd5KeySize = 10;
constexpr std::size_t kHashKeySize = 3;

Error LengthError(std::string_view key, std::size_t size) {
    return Error::New(fmt::format("(ReadDigestKeys) {} must be {} characters long", key, size));
}

// Returns the 16 raw digest bytes, not hex text, since they serve directly as the HMAC key. They
// may include zero bytes, so the length is passed explicitly.
std::string Md5(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), len);
}

std::string HmacSha512Hex(std::string_view key, std::string_view message) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &len);
    std::string hex;
    hex.reserve(std::size_t{len} * 2);
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < len; ++i) {
        hex.push_back(kHex[mac[i] >> 4]);
        hex.push_back(kHex[mac[i] & 0xF]);
    }
    return hex;
}

}  // namespace

Result<DigestKeys> ReadDigestKeys(const configs::ConfigFile& file) {
    DigestKeys keys;
    auto md5_key = file.String(kSection, "PhpMd5Key");
    if (!md5_key.ok()) return md5_key.err.Wrap("ReadDigestKeys");
    if (md5_key.value.size() != kMd5KeySize) return LengthError("PhpMd5Key", kMd5KeySize);
    auto time_at = file.Int(kSection, "PhpMd5KeyTimeAt");
    if (!time_at.ok()) return time_at.err.Wrap("ReadDigestKeys");
    // Checked while still signed: a negative number cast to size_t would become huge. 0 puts the
    // time before the key text, 10 after it.
    if (time_at.value < 0 || time_at.value > static_cast<long long>(kMd5KeySize)) {
        return Error::New(
            fmt::format("(ReadDigestKeys) PhpMd5KeyTimeAt must be a number from 0 to {}", kMd5KeySize));
    }
    auto hash_key = file.String(kSection, "PhpHashKey");
    if (!hash_key.ok()) return hash_key.err.Wrap("ReadDigestKeys");
    if (hash_key.value.size() != kHashKeySize) return LengthError("PhpHashKey", kHashKeySize);
    keys.md5_key = std::move(md5_key.value);
    keys.time_at = static_cast<std::size_t>(time_at.value);
    keys.hash_key = std::move(hash_key.value);
    return keys;
}

IdentityDigests ComputeIdentityDigests(const DigestKeys& keys, std::string_view extension,
                                       std::string_view script, std::int64_t now) {
    std::string t = std::to_string(now);
    std::string md5_text = keys.md5_key;
    // With md5_key "abcdefghij", time_at 3 and now 1700000000 the text becomes
    // "abc1700000000defghij". insert throws when the position is past the end, hence the min.
    md5_text.insert(std::min(keys.time_at, md5_text.size()), t);
    std::string hash_text = keys.hash_key + t;
    std::string message = std::string(extension) + std::string(script);
    return {HmacSha512Hex(Md5(md5_text), message), HmacSha512Hex(Md5(hash_text), message)};
}

}  // namespace quodex::web
