#pragma once
// The minisign signature format, verified over libsodium: Ed25519 over the
// whole file ("Ed") or over its BLAKE2b-512 digest ("ED"), the key id of the
// signature matched against the key's, and the global signature over the
// signature and the trusted comment, so a trusted comment cannot be swapped.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace brinvel::updates {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The text of a public-key file: an optional "untrusted comment:" line, then
// the base64 key line. A bare key line is accepted as well.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);
// The four lines of a signature file.
Result<MinisignSignature> parse_minisign_signature(std::string_view text);
// Ok when the signature was made over `data` by that key.
Status<> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& sig, std::string_view data);

// The key id as minisign prints it: upper-case hex of the id read as a
// little-endian number.
std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& id);

}  // namespace brinvel::updates
