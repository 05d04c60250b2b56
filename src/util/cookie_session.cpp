/*
 * Keeps a session in the cookie itself: Encode encrypts the values, adds a time stamp and signs
 * the result, and Open reverses this, checking the signature before it uses anything inside. Save
 * and GetSession wrap these two for response and request headers. The server remembers only
 * cookies that were logged out, in the Revoked set, which Decode consults after Open. Keys of the
 * right size are required from construction on.
 */
#include "util/cookie_session.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "util/cookie_header.hpp"
#include "util/form_encoding.hpp"
#include "util/http_date.hpp"

namespace quodex::util {
namespace {

constexpr std::size_t kStampSize = 8;
constexpr std::size_t kIvSize = 16;
constexpr std::size_t kMacSize = 32;
// Browsers keep about 4 KB per cookie; anything longer was not written by us.
constexpr std::size_t kMaxValueSize = 4096;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// URL-safe base64 without padding: every character is allowed in a cookie value.
std::string Base64Url(std::string_view in) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(in[k])); };
    for (; i + 3 <= in.size(); i += 3) {
        unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 63]);
    }
    if (in.size() - i == 1) {
        unsigned v = byte(i) << 16;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
    } else if (in.size() - i == 2) {
        unsigned v = byte(i) << 16 | byte(i + 1) << 8;
        for (int shift : {18, 12, 6}) out.push_back(kAlphabet[(v >> shift) & 63]);
    }
    return out;
}

int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// Strict: only the alphabet, no padding, no leftover bits.
bool FromBase64Url(std::string_view in, std::string& out) {
    // One character beyond a group of four carries 6 bits, too few for a byte.
    if (in.size() % 4 == 1) return false;
    out.clear();
    unsigned acc = 0;
    int bits = 0;
    for (char c : in) {
        int v = Base64Value(c);
        if (v < 0) return false;
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // Unused bits must be zero, so a byte string has just one accepted spelling: "_w" decodes to
    // 0xFF, while "_x" leaves a 1 behind and is refused.
    return (acc & ((1u << bits) - 1)) == 0;
}

// The cookie's name goes in front, so a value signed with the same key under another name does not
// verify here. The result has kMacSize bytes.
std::string Mac(const std::string& key, std::string_view signed_part) {
    std::string input(kSessionCookieName);
    input.push_back('|');
    input.append(signed_part);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
    return std::string(reinterpret_cast<const char*>(mac), len);
}

// CTR mode: the same call encrypts and decrypts.
bool Crypt(const std::string& key, std::string_view iv, std::string_view in, std::string& out) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    if (!ctx) return false;
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr,
                           reinterpret_cast<const unsigned char*>(key.data()),
                           reinterpret_cast<const unsigned char*>(iv.data())) != 1) {
        return false;
    }
    out.resize(in.size() + 16);
    int n = 0;
    if (EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size())) != 1) {
        return false;
    }
    int tail = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) != 1)
        return false;
    out.resize(static_cast<std::size_t>(n) + static_cast<std::size_t>(tail));
    return true;
}

// `expiry` holds the Expires and Max-Age attributes, or nothing for a cookie that lives until
// the browser closes.
std::string CookieHeaderValue(std::string_view value, std::string_view expiry) {
    std::string out(kSessionCookieName);
    out.append("=").append(value).append("; Path=/").append(expiry);
    // Script never needs the session; without these any page a logged-in user visits could ride
    // on the cookie (the WebSocket endpoint takes it from cross-site requests too).
    out.append("; HttpOnly; SameSite=Lax");
    return out;
}

std::string Expiry(std::int64_t expires, int max_age) {
    return "; Expires=" + FormatHttpDate(expires) + "; Max-Age=" + std::to_string(max_age);
}

}  // namespace

// An empty string reports a failed random source, and the callers in this class test for it.
std::string GenerateRandomKey(std::size_t n) {
    std::string key(n, '\0');
    if (n == 0) return key;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(n)) != 1) return "";
    return key;
}

Result<SessionKeys> SessionKeys::Generate() {
    SessionKeys keys{GenerateRandomKey(kAuthKeySize), GenerateRandomKey(kEncryptionKeySize)};
    if (keys.auth.empty() || keys.encryption.empty())
        return Error::New("(GenerateRandomKey) the random source failed");
    return keys;
}

// Logged-out cookies by their MAC, each with the time it ages out: from then on Decode refuses it
// by its age, and it need not be remembered.
struct SessionCookies::Revoked {
    // Guards `until`, which requests on different threads may read and change.
    std::mutex mu;
    std::unordered_map<std::string, std::int64_t> until;

    bool Contains(const std::string& mac, std::int64_t now) {
        std::lock_guard lock(mu);
        auto it = until.find(mac);
        // An entry still counts in the second of its expiry, because Open accepts a cookie whose
        // age is exactly kSessionMaxAge.
        return it != until.end() && it->second >= now;
    }

    // Keeps the set within kMaxRevoked: when it is full, aged-out entries go first, and if none
    // had aged out, the one closest to its expiry goes. Adding a MAC that is already present only
    // overwrites its time.
    void Add(std::string mac, std::int64_t expires, std::int64_t now) {
        std::lock_guard lock(mu);
        if (until.size() >= kMaxRevoked) {
            std::erase_if(until, [now](const auto& kv) { return kv.second < now; });
        }
        if (until.size() >= kMaxRevoked) {
            until.erase(std::min_element(until.begin(), until.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; }));
        }
        until[std::move(mac)] = expires;
    }
};

SessionCookies::SessionCookies(SessionKeys keys, Clock clock)
    : keys_(std::move(keys)), clock_(std::move(clock)), revoked_(std::make_shared<Revoked>()) {
    // Crypt hands the key to OpenSSL as a bare pointer, so a short key must be stopped here.
    if (keys_.auth.size() != SessionKeys::kAuthKeySize ||
        keys_.encryption.size() != SessionKeys::kEncryptionKeySize) {
        throw std::invalid_argument("SessionCookies: keys of the wrong size");
    }
}

std::int64_t SessionCookies::Now() const {
    if (clock_) return clock_();
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The layout is 8 bytes of time stamp, 16 of IV, the ciphertext and 32 of MAC, all in base64. With
// an empty payload that is 56 bytes or 75 characters. The MAC comes last because it covers
// everything before it.
Result<std::string> SessionCookies::Encode(const std::map<std::string, std::string>& values) const {
    form::Values form;
    for (const auto& [k, v] : values) form[k] = {v};
    std::string payload = form::Encode(form);

    // A fresh IV for each call also gives each cookie its own MAC, so revoking one does not touch
    // others that hold the same values.
    std::string iv = GenerateRandomKey(kIvSize);
    std::string cipher;
    if (iv.empty() || !Crypt(keys_.encryption, iv, payload, cipher)) {
        return Error::New("(Encode) the session could not be encrypted");
    }
    auto stamp = static_cast<std::uint64_t>(Now());
    std::string blob;
    // Highest byte first, the order in which Open puts it together again.
    for (int shift = 56; shift >= 0; shift -= 8) blob.push_back(static_cast<char>((stamp >> shift) & 0xFF));
    blob.append(iv).append(cipher);
    blob.append(Mac(keys_.auth, blob));
    return Base64Url(blob);
}

Result<std::map<std::string, std::string>> SessionCookies::Decode(std::string_view value) const {
    auto opened = Open(value);
    if (!opened.ok()) return opened.err;
    if (revoked_->Contains(opened.value.mac, Now())) return Error::New("(Decode) the session was logged out");
    return std::move(opened.value.values);
}

// Checks everything except revocation, which Decode adds. Revoke calls this directly, as it needs
// the MAC and the stamp rather than the session.
Result<SessionCookies::Opened> SessionCookies::Open(std::string_view value) const {
    // 4096 characters decode to 3072 bytes, which leaves 3016 for the encoded values after stamp,
    // IV and MAC.
    if (value.size() > kMaxValueSize) return Error::New("(Decode) the cookie value is too long");
    std::string blob;
    // The minimum size keeps the subtractions below from wrapping around.
    bool valid = FromBase64Url(value, blob) && blob.size() >= kStampSize + kIvSize + kMacSize;
    if (valid) {
        std::string_view signed_part(blob.data(), blob.size() - kMacSize);
        std::string expected = Mac(keys_.auth, signed_part);
        // Takes the same time wherever the bytes differ, so the response time says nothing about
        // the expected MAC.
        valid = CRYPTO_memcmp(expected.data(), blob.data() + signed_part.size(), kMacSize) == 0;
    }
    if (!valid) return Error::New("(Decode) the cookie value is not valid");

    std::uint64_t stamp = 0;
    for (std::size_t i = 0; i < kStampSize; ++i) stamp = stamp << 8 | static_cast<unsigned char>(blob[i]);
    // The stamp is covered by the MAC, so this limit holds whatever lifetime the browser was
    // given.
    if (Now() - static_cast<std::int64_t>(stamp) > kSessionMaxAge) {
        return Error::New("(Decode) the cookie has expired");
    }
    std::string_view iv(blob.data() + kStampSize, kIvSize);
    std::string_view cipher(blob.data() + kStampSize + kIvSize,
                            blob.size() - kStampSize - kIvSize - kMacSize);
    std::string payload;
    if (!Crypt(keys_.encryption, iv, cipher, payload))
        return Error::New("(Decode) the cookie could not be decrypted");
    Opened out;
    out.stamp = static_cast<std::int64_t>(stamp);
    out.mac = blob.substr(blob.size() - kMacSize);
    for (const auto& [k, v] : form::ParseQuery(payload)) {
        if (!v.empty()) out.values[k] = v.front();
    }
    return out;
}

// A cookie that is absent, altered or too old is ignored, since Decode would refuse it anyway. The
// entry lasts until stamp + kSessionMaxAge, the last second in which Open accepts the cookie.
void SessionCookies::Revoke(std::string_view cookie_header) const {
    auto cookie = ReadCookie(cookie_header, kSessionCookieName);
    if (!cookie.ok()) return;
    auto opened = Open(cookie.value);
    if (!opened.ok()) return;
    revoked_->Add(std::move(opened.value.mac), opened.value.stamp + kSessionMaxAge, Now());
}

// No cookie is a normal new session without an error. A refused cookie also yields an empty
// session, but with the reason beside it.
Result<CookieSession> SessionCookies::GetSession(std::string_view cookie_header) const {
    auto cookie = ReadCookie(cookie_header, kSessionCookieName);
    if (!cookie.ok()) return CookieSession{};
    auto values = Decode(cookie.value);
    if (!values.ok()) return {CookieSession{}, values.err};
    CookieSession session;
    session.Values = std::move(values.value);
    return session;
}

// A negative MaxAge deletes the cookie, 0 keeps it until the browser closes, and a positive one is
// a lifetime in seconds. Deleting only instructs the browser; a copy of the old cookie is refused
// only once Revoke has been called.
Result<std::string> SessionCookies::Save(const CookieSession& session) const {
    if (session.MaxAge < 0) return DestroySession();
    auto value = Encode(session.Values);
    if (!value.ok()) return value.err;
    if (session.MaxAge == 0) return CookieHeaderValue(value.value, "");
    return CookieHeaderValue(value.value, Expiry(Now() + session.MaxAge, session.MaxAge));
}

std::string SessionCookies::DestroySession() const {
    // One second after the epoch lies in the past, and Max-Age=0 says the same, so the browser
    // drops the cookie.
    return CookieHeaderValue("", Expiry(1, 0));
}

}  // namespace quodex::util
