#pragma once
// The password envelope: a text sealed under a password as a self-describing
// JSON record (Argon2id key over a fresh salt, AES-256-GCM under a fresh
// nonce). Nothing is stored; the record and the password are all it needs.
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace brinvel::db {

// True exactly when the whole text is JSON whose top-level member
// "brinvel_encrypted" (given once) holds true. Never fails.
bool is_sync_envelope(std::string_view text);

// The envelope as pretty JSON (two-space indent, no final line break).
Result<std::string> encrypt_sync_envelope(std::string_view plaintext, std::string_view password);

// What an envelope carries, read and checked but not opened: every member
// present with its type, version 1, AES-256-GCM under Argon2id, strict base64
// and a 12-byte nonce. Failures are "INVALID_INPUT" CommandErrors naming the
// first problem.
struct SealedEnvelope {
  std::string salt;
  std::string nonce;
  std::string ciphertext;
};
Result<SealedEnvelope, CommandError> read_sync_envelope(std::string_view text);

// A text that is no envelope comes back unchanged; an envelope comes back
// opened. Failures are CommandErrors ("NEED_PASSWORD", "INVALID_INPUT", "INTERNAL").
Result<std::string, CommandError> decrypt_sync_envelope(std::string_view text,
                                                        const std::optional<std::string>& password);

}  // namespace brinvel::db
