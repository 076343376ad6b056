#pragma once
// The connect flow of a saved host and its companions: connect (secrets from
// the keyring when not typed, the host key checked against the stored one,
// the environment probed and recorded), test unsaved settings on a pool of
// their own, delete a host with its connection and secrets.
#include <optional>
#include <string>
#include <vector>

#include "base/path_arg.h"
#include "base/json.h"
#include "base/result.h"
#include "database/database.h"
#include "ssh/env_probe.h"
#include "ssh/pool.h"

namespace brinvel::ssh {

struct ConnectRemoteHostInput {
  std::string hostId;
  std::optional<std::string> password;
  std::optional<std::string> passphrase;
  std::optional<bool> remember;
  std::optional<bool> resetHostKey;
  static constexpr const char* record_name = "ConnectRemoteHostInput";
  static constexpr auto fields =
      std::make_tuple(field("hostId", &ConnectRemoteHostInput::hostId),
                      field("password", &ConnectRemoteHostInput::password),
                      field("passphrase", &ConnectRemoteHostInput::passphrase),
                      field("remember", &ConnectRemoteHostInput::remember),
                      field("resetHostKey", &ConnectRemoteHostInput::resetHostKey));
};

struct TestRemoteHostInput {
  std::string hostname;
  std::uint16_t port = 22;
  std::string username;
  std::string authMethod;
  std::optional<std::string> privateKeyPath;
  std::optional<std::string> password;
  std::optional<std::string> passphrase;
  static constexpr const char* record_name = "TestRemoteHostInput";
  static constexpr auto fields = std::make_tuple(
      field("hostname", &TestRemoteHostInput::hostname), field("port", &TestRemoteHostInput::port),
      field("username", &TestRemoteHostInput::username), field("authMethod", &TestRemoteHostInput::authMethod),
      field("privateKeyPath", &TestRemoteHostInput::privateKeyPath).as<std::optional<BlankOr<HomeFilePath>>>(),
      field("password", &TestRemoteHostInput::password), field("passphrase", &TestRemoteHostInput::passphrase));
};

// Where remembered secrets go; the keyring in the program, a map in tests.
struct SecretStore {
  std::function<std::optional<std::string>(const KeyringEntry&)> read;
  std::function<Status<>(const KeyringEntry&, const std::string& secret)> write;
  std::function<Status<>(const KeyringEntry&)> remove;
};
SecretStore os_keyring();

// The local network proxy a host that uses it is tunnelled to: the settings'
// host (trimmed; 127.0.0.1 when blank) and port (7890 when blank, not a
// number, out of range or 0).
std::string local_proxy_target(const std::optional<std::string>& host_setting,
                               const std::optional<std::string>& port_setting);

Result<RemoteEnvReport> connect_remote_host(const db::Database& db, SshConnectionPool& pool,
                                            const ConnectRemoteHostInput& input,
                                            const std::vector<std::string>& agent_executables,
                                            const SecretStore& secrets);
Result<RemoteEnvReport> test_remote_host_connection(const TestRemoteHostInput& input,
                                                    const std::vector<std::string>& agent_executables);
Status<> delete_remote_host(const db::Database& db, SshConnectionPool& pool, const std::string& id,
                            const SecretStore& secrets);

}  // namespace brinvel::ssh
