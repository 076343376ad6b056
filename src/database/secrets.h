#pragma once
// Credentials at rest: the sealed form "enc:v1:" + Base64(nonce | AES-256-GCM
// ciphertext | tag) under a 32-byte master key kept in a file ".secret_key".
// The process master key is installed once at start-up; without it nothing is
// sealed and nothing is stored in the clear instead: the write fails.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace brinvel::db {

inline constexpr std::string_view kSealedPrefix = "enc:v1:";
inline constexpr const char* kSecretKeyFile = ".secret_key";
inline constexpr size_t kMasterKeyLen = 32;
inline constexpr size_t kNonceLen = 12;
inline constexpr size_t kTagLen = 16;

// 32 key bytes, wiped when the value goes away.
class MasterKey {
 public:
  MasterKey() { bytes_.fill(0); }
  explicit MasterKey(const std::array<unsigned char, kMasterKeyLen>& b) : bytes_(b) {}
  MasterKey(const MasterKey&) = default;
  MasterKey& operator=(const MasterKey&) = default;
  ~MasterKey();
  const unsigned char* data() const { return bytes_.data(); }
  unsigned char* data() { return bytes_.data(); }
  static constexpr size_t size() { return kMasterKeyLen; }
  bool operator==(const MasterKey& o) const { return bytes_ == o.bytes_; }

 private:
  std::array<unsigned char, kMasterKeyLen> bytes_;
};

// Fresh bytes from the operating system's secure generator.
Status<> random_bytes(unsigned char* out, size_t n);

// ---- AES-256-GCM, shared with the password envelope --------------------------
// ciphertext followed by the 16-byte tag; the error is OpenSSL's description.
Result<std::string> aes_gcm_seal(const unsigned char* key, const unsigned char* nonce,
                                              std::string_view plaintext);
// false when the tag does not authenticate (or the input is shorter than a tag).
std::optional<std::string> aes_gcm_open(const unsigned char* key, const unsigned char* nonce,
                                        std::string_view ciphertext_and_tag);

// ---- Primitives with an explicit key ------------------------------------------
Result<std::string> encrypt_field_value(std::string_view plaintext, const MasterKey& key);
// Same, with a caller-chosen nonce: known-answer tests only.
Result<std::string> encrypt_field_value_with_nonce(std::string_view plaintext, const MasterKey& key,
                                                   const std::array<unsigned char, kNonceLen>& nonce);
Result<std::string> decrypt_field_value(std::string_view value, const MasterKey& key);

// ---- Bound to the process master key ------------------------------------------
bool is_encrypted_value(std::string_view text);
Result<std::string> encrypt_secret(std::string_view plaintext);
Result<std::string> decrypt_secret(std::string_view value);
// What to store for a credential: the empty text stays empty, a sealed value
// stays as it is (never sealed twice), anything else is sealed. Without a
// master key this fails: a credential is never stored in the clear.
Result<std::string> encrypt_secret_or_plain(std::string_view text);

// The process master key cell: set once, never replaced.
bool set_master_key(const MasterKey& key);
bool master_key_installed();

// ---- Key files ------------------------------------------------------------------
// The key of the key file at `path`, made when there is none: mode 0600 from
// the first byte, written whole and flushed under a private temporary name
// and linked into place, so an existing key is never replaced and a process
// that loses the race to make it gets the key the winner linked, never a
// partial one.
Result<MasterKey> load_or_create_master_key(const std::filesystem::path& path);
Result<MasterKey> load_master_key(const std::filesystem::path& path);
// Opens a value sealed under the key file of another directory; creates nothing.
Result<std::string> decrypt_with_key_at(std::string_view value, const std::filesystem::path& dir);

// The start-up step: load ".secret_key" of the data directory, or create it,
// and install it as the process master key.
Status<> install_master_key(const std::filesystem::path& data_dir);

}  // namespace brinvel::db
