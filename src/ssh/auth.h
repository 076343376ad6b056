#pragma once
// How a host logs in: the authentication choice, where its secrets are kept
// (the OS keyring, never the database), and the one-attempt exchange.
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "ssh/hosts.h"

typedef struct ssh_session_struct* ssh_session;

namespace brinvel::ssh {

struct SshAuth {
  enum class Kind { Key, Agent, Password };
  Kind kind = Kind::Agent;
  std::string path;                       // Key
  std::optional<std::string> passphrase;  // Key
  std::string password;                   // Password
  // "key", "agent", "password" (log texts).
  const char* name() const;
};

inline constexpr const char* kPasswordService = "com.quendal.orvane.ssh-password";
inline constexpr const char* kPassphraseService = "com.quendal.orvane.ssh-passphrase";

// The keyring address of a host's secret: service "<base>:<host id>", the
// user name as account.
struct KeyringEntry {
  std::string service;
  std::string account;
};
KeyringEntry ssh_password_keyring_entry(const std::string& host_id, const std::string& username);
KeyringEntry ssh_passphrase_keyring_entry(const std::string& host_id, const std::string& username);

// Reads a remembered secret; any keyring failure counts as none.
std::optional<std::string> read_keyring_secret(const KeyringEntry& entry);
using SecretReader = std::function<std::optional<std::string>(const KeyringEntry&)>;

// The host's `auth_method` with typed secrets, falling back to remembered ones.
Result<SshAuth> resolve_credentials(const RemoteHost& host, const std::optional<std::string>& password,
                                    const std::optional<std::string>& passphrase,
                                    const SecretReader& reader = read_keyring_secret);

// A private key file the exchange would refuse before talking to the server,
// with the reason (the loader's words); none when it looks loadable.
std::optional<FailureText> precheck_key_file(const std::string& path);

// One attempt with the one method; `cancelled` is polled while the server
// answers, a true return ends the attempt with connect_cancelled().
// The answer is awaited at most `limit_ms`.
Status<> ssh_authenticate(ssh_session session, const std::string& username, const SshAuth& auth,
                          const std::function<bool()>& cancelled, int limit_ms);

}  // namespace brinvel::ssh
