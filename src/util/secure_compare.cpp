#include "util/secure_compare.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace quodex::util {

bool EqualConstantTime(std::string_view a, std::string_view b) {
    // Comparing digests hides the lengths as well as the contents.
    unsigned char da[SHA256_DIGEST_LENGTH];
    unsigned char db[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
    SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
    return CRYPTO_memcmp(da, db, sizeof da) == 0 && a.size() == b.size();
}

}  // namespace quodex::util
