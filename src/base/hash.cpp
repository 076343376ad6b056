/*
 * Hashes and compares raw bytes through OpenSSL, keeping no state between calls.
 */
#include "base/hash.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "base/encoding.h"

namespace brinvel::hash {

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d.data());
  return d;
}

std::string sha256_hex(std::string_view bytes) {
  auto d = sha256(bytes);
  return encoding::hex_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes one length for both sides; without this exit it would read past the end of
  // a shorter b.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace brinvel::hash
