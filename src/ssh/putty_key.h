#pragma once
// PuTTY's private key files (format versions 2 and 3) read into the OpenSSH
// form the SSH library loads. The file's MAC is checked before anything of
// the key is used, with the passphrase when the file is encrypted
// (AES-256-CBC; version 3 derives its keys with Argon2, version 2 with SHA-1).
// The result is an unencrypted key kept in memory only, never written.
#include <optional>
#include <string>

#include "base/result.h"

namespace brinvel::ssh {

// A PuTTY key file: its first line that is not blank is the format's header
// (exactly the files putty_key_to_openssh reads).
bool is_putty_key(const std::string& content);
// The key as "-----BEGIN OPENSSH PRIVATE KEY-----" text; a failure says why in
// the user's words (wrong passphrase, damaged file, unsupported key).
Result<std::string> putty_key_to_openssh(const std::string& content, const std::optional<std::string>& passphrase);

}  // namespace brinvel::ssh
