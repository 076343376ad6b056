#pragma once
// PuTTY's private key files (format versions 2 and 3) read into the OpenSSH
// form the SSH library loads. The file's MAC is checked before anything of
// the key is used, with the passphrase when the file is encrypted
// (AES-256-CBC; version 3 derives its keys with Argon2, version 2 with SHA-1).
// The result is an unencrypted key kept in memory only, never written.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"

namespace brinvel::ssh {

// A PuTTY key file: its first line that is not blank is the format's header
// (exactly the files putty_key_to_openssh reads).
bool is_putty_key(const std::string& content);

// What bounds the passphrase's key derivation: the connect's time limit and
// its cancel. The derivation runs in a child process, which is killed (and
// all it took freed) when either ends it first.
struct DerivationLimit {
  std::chrono::milliseconds limit{30000};
  std::function<bool()> cancelled;
};

// The most a key file may ask of Argon2, chosen so a derivation takes seconds
// on an ordinary machine (PuTTY's own tool writes 8 MiB and a few dozen
// passes); a file above any of them is refused before anything is derived.
inline constexpr std::uint32_t kMaxArgonMemoryKiB = 256u * 1024u;
inline constexpr std::uint32_t kMaxArgonPasses = 100;
inline constexpr std::uint32_t kMaxArgonLanes = 16;

// The key as "-----BEGIN OPENSSH PRIVATE KEY-----" text; a failure says why in
// the user's words (wrong passphrase, damaged file, unsupported key, Argon2
// parameters above the limits, the derivation's time limit). A cancel answers
// connect_cancelled() (kind Cancelled), as the rest of the connect does.
Result<std::string> putty_key_to_openssh(const std::string& content, const std::optional<std::string>& passphrase,
                                         const DerivationLimit& limit = {});

}  // namespace brinvel::ssh
