/*
 * Parses minisign public keys and signatures and verifies data against them with libsodium. The
 * two parsers turn text into fixed-size arrays and refuse wrong lengths or algorithms, so
 * verify_minisign can hand their pointers to the library without further size checks. The only
 * shared state is the table of library functions, filled once on the first verification and
 * read-only afterwards.
 */
#include "updates/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "base/encoding.h"
#include "base/lazy_library.h"
#include "base/text.h"

namespace brinvel::updates {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// libsodium, loaded and set up when a signature is first checked rather
// than at every start (base/lazy_library.h).
struct Sodium {
  decltype(&::crypto_generichash) generichash = nullptr;
  decltype(&::crypto_sign_verify_detached) verify_detached = nullptr;
  std::optional<FailureText> why;  // none when the library is ready
};

// A static local is initialised once even when several threads arrive together. A failed load is
// kept as well: later calls get the same reason and do not try again.
const Sodium& sodium() {
  static const Sodium loaded = [] {
    Sodium s;
    LazyLibrary lib("libsodium.so.23", "libsodium");
    decltype(&::sodium_init) init = nullptr;
    bool all = lib.take("sodium_init", init);
    // &= does not short-circuit, so every symbol is looked up even after one has failed.
    all &= lib.take("crypto_generichash", s.generichash);
    all &= lib.take("crypto_sign_verify_detached", s.verify_detached);
    // init may be called only when all symbols were found, as it could still be null otherwise.
    // sodium_init returns 1 if the library was already set up, so only a negative result is a
    // failure.
    if (!all) s.why = lib.why();
    else if (init() < 0) s.why = "libsodium could not be initialised";
    return s;
  }();
  return loaded;
}

// The non-empty lines of a text, trimmed of a trailing carriage return.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's text, which must outlive them. "a\r\n\nb" yields "a" and
  // "b".
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}


}  // namespace

std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& id) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // Runs from the last byte to the first: an id of 01 followed by seven zero bytes prints as
  // 0000000000000001.
  for (int i = 7; i >= 0; --i) {
    out.push_back(digits[id[i] >> 4]);
    out.push_back(digits[id[i] & 15]);
  }
  return out;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  auto lines = lines_of(text);
  if (!lines.empty() && lines.front().starts_with(kUntrusted)) lines.erase(lines.begin());
  // Empty text ends here too, with zero lines.
  if (lines.size() != 1) return err("public key: expected one key line after the comment");
  auto raw = encoding::base64_decode(text::trim(lines.front()));
  if (!raw.ok()) return err("public key: " + raw.error().text());
  const auto& b = raw.value();
  // 2 bytes of algorithm, 8 of key id and 32 of key make 42; the copies below rely on this length.
  if (b.size() != 42) return err("public key: " + std::to_string(b.size()) + " bytes instead of 42");
  if (b[0] != 'E' || b[1] != 'd') return err("public key: unsupported algorithm");
  MinisignPublicKey k;
  std::memcpy(k.key_id.data(), b.data() + 2, 8);
  std::memcpy(k.key.data(), b.data() + 10, 32);
  return k;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() != 4) return err("signature: expected 4 lines, found " + std::to_string(lines.size()));
  if (!lines[0].starts_with(kUntrusted)) return err("signature: the first line is not an untrusted comment");
  auto raw = encoding::base64_decode(text::trim(lines[1]));
  if (!raw.ok()) return err("signature: " + raw.error().text());
  const auto& b = raw.value();
  // 2 bytes of algorithm, 8 of key id and 64 of signature make 74.
  if (b.size() != 74) return err("signature: " + std::to_string(b.size()) + " bytes instead of 74");
  MinisignSignature s;
  // Only the case of the second letter tells the forms apart: "Ed" signs the file itself, "ED" its
  // digest.
  if (b[0] == 'E' && b[1] == 'd') s.prehashed = false;
  else if (b[0] == 'E' && b[1] == 'D') s.prehashed = true;
  else return err("signature: unsupported algorithm");
  std::memcpy(s.key_id.data(), b.data() + 2, 8);
  std::memcpy(s.signature.data(), b.data() + 10, 64);
  if (!lines[2].starts_with(kTrusted)) return err("signature: the third line is not a trusted comment");
  // Kept exactly as written after the prefix, because the global signature covers these bytes;
  // trimming them would make it fail.
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = encoding::base64_decode(text::trim(lines[3]));
  if (!global.ok()) return err("signature: global signature: " + global.error().text());
  if (global.value().size() != 64) return err("signature: the global signature is not 64 bytes");
  std::memcpy(s.global_signature.data(), global.value().data(), 64);
  return s;
}

Status<> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& sig, std::string_view data) {
  const Sodium& api = sodium();
  if (api.why) return err(*api.why);
  // The key id is not proof of anything, but comparing it first gives a clearer message than a
  // failed signature would.
  if (key.key_id != sig.key_id)
    return err("the signature was made by key " + minisign_key_id_text(sig.key_id) + ", not by key " +
               minisign_key_id_text(key.key_id));
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  int rc;
  if (sig.prehashed) {
    // BYTES_MAX is 64, the BLAKE2b-512 length that the prehashed form signs; a shorter digest
    // would not match.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    api.generichash(digest, sizeof digest, bytes, data.size(), nullptr, 0);
    rc = api.verify_detached(sig.signature.data(), digest, sizeof digest, key.key.data());
  } else {
    rc = api.verify_detached(sig.signature.data(), bytes, data.size(), key.key.data());
  }
  if (rc != 0) return err("the signature does not match the file");
  // The signed message is the 64 raw signature bytes followed directly by the comment text, with
  // no separator.
  std::string global_msg(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global_msg += sig.trusted_comment;
  if (api.verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(global_msg.data()),
                         global_msg.size(), key.key.data()) != 0)
    return err("the global signature over the trusted comment is not valid");
  return ok_unit();
}

}  // namespace brinvel::updates
