#pragma once
// The two digests with which the portal's PHP scripts check that a call comes from this server:
// HMAC-SHA-512 over the user's extension followed by the script name, keyed with the MD5 digest
// of a key text that holds the current time. The fixed parts of the key texts are installation
// secrets shared with the scripts; they live in the main configuration.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace quodex::configs {
class ConfigFile;
}

namespace quodex::web {

struct DigestKeys {
    std::string md5_key;      // ten characters; the time goes in after the first `time_at`
    std::size_t time_at = 0;  // 0 to 10
    std::string hash_key;     // three characters; the time goes after them
};

// PhpMd5Key, PhpMd5KeyTimeAt and PhpHashKey of section "Quodex". There are no defaults: without
// them (or with texts of other lengths) user pages cannot be run.
Result<DigestKeys> ReadDigestKeys(const configs::ConfigFile& file);

struct IdentityDigests {
    std::string content_md5;   // HTTP_CONTENT_MD5
    std::string content_hash;  // HTTP_CONTENT_HASH
};

// `now`: seconds since 1970-01-01 UTC. Each digest is 128 lower-case hexadecimal digits.
IdentityDigests ComputeIdentityDigests(const DigestKeys& keys, std::string_view extension,
                                       std::string_view script, std::int64_t now);

}  // namespace quodex::web
