#include "ssh/remote_host.h"

#include <charconv>

#include "base/log.h"
#include "base/text.h"
#include "base/uuid.h"
#include "database/dashboard.h"
#include "agents/proxy_env.h"
#include "database/settings.h"
#include "platform/keyring.h"
#include "ssh/connect_cancel.h"

namespace brinvel::ssh {

namespace {

constexpr const char* kRemoteHostLog = "brinvel_lib::commands::remote_host";

template <class S>
db::SettingValue<typename S::value_type> proxy_setting(const db::Database& db, const S& declared) {
  auto v = db::read_setting(db.conn, declared);
  if (v.ok()) return *v;
  log::warn(kRemoteHostLog,
            "[remote-proxy] 读取设置 " + std::string(declared.key()) + " 失败，将使用默认值: " + v.error().text());
  return std::nullopt;
}

}  // namespace

std::string local_proxy_target(const std::optional<std::string>& host_setting,
                               const std::optional<std::string>& port_setting) {
  std::string host = host_setting ? std::string(text::trim(*host_setting)) : "";
  if (host.empty()) host = "127.0.0.1";
  unsigned port = 0;
  if (port_setting) {
    const std::string p(text::trim(*port_setting));
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    if (p.empty() || ec != std::errc() || end != p.data() + p.size() || port > 65535) port = 0;
  }
  if (port == 0) port = 7890;
  return host + ":" + std::to_string(port);
}

SecretStore os_keyring() {
  SecretStore s;
  s.read = [](const KeyringEntry& e) { return read_keyring_secret(e); };
  s.write = [](const KeyringEntry& e, const std::string& secret) {
    return platform::keyring::set_secret(e.service, e.account, e.service + " (" + e.account + ")", secret);
  };
  s.remove = [](const KeyringEntry& e) { return platform::keyring::delete_secret(e.service, e.account); };
  return s;
}

Result<RemoteEnvReport> connect_remote_host(const db::Database& db, SshConnectionPool& pool,
                                            const ConnectRemoteHostInput& in,
                                            const std::vector<std::string>& agent_executables,
                                            const SecretStore& secrets) {
  const std::string& id = in.hostId;
  TRY_ASSIGN(auto found, db_get_remote_host(db, id));
  if (!found) return err("Remote host " + id + " 不存在");
  const RemoteHost host = std::move(*found);
  TRY_ASSIGN(auto auth, resolve_credentials(host, in.password, in.passphrase, secrets.read));
  const bool reset = in.resetHostKey.value_or(false);
  ConnectRequest req{id, host.hostname, host.port, host.username, auth,
                     reset ? std::nullopt : host.known_host_fingerprint};
  if (host.use_local_proxy)
    req.proxy_target =
        local_proxy_target(proxy_setting(db, agents::kProxyHost), [&]() -> std::optional<std::string> {
          auto port = proxy_setting(db, agents::kProxyPort);
          return port ? std::optional<std::string>(std::to_string(*port)) : std::nullopt;
        }());
  pool.clear_cancel(id);
  TRY_ASSIGN(auto outcome, pool.connect(req));
  auto stop_if_cancelled = [&]() -> Status<> {
    if (!pool.is_cancelled(id)) return ok_unit();
    pool.disconnect(id);
    pool.clear_cancel(id);
    return connect_cancelled();
  };
  TRY(stop_if_cancelled());

  std::string fingerprint;
  std::string verification;
  switch (outcome.kind) {
    case ConnectOutcome::Kind::Matched:
      fingerprint = host.known_host_fingerprint.value_or("");
      verification = "match";
      break;
    case ConnectOutcome::Kind::FirstSeen:
      fingerprint = outcome.presented;
      verification = reset ? "match" : "unknown";
      break;
    case ConnectOutcome::Kind::Mismatch: {
      RemoteEnvReport r;
      r.fingerprint = outcome.presented;
      r.fingerprintVerification = "mismatch";
      return r;
    }
  }

  TRY_ASSIGN(auto overrides, db::get_remote_host_tool_paths(db, id));
  TRY_ASSIGN(auto report, remote_env_probe(pool, id, fingerprint, verification, overrides, agent_executables));
  TRY(stop_if_cancelled());

  if (in.remember.value_or(false)) {
    if (in.password) {
      auto s = secrets.write(ssh_password_keyring_entry(id, host.username), *in.password);
      if (!s.ok())
        log::warn(kRemoteHostLog,
                  "[ssh] 写入 Keychain 密码失败（不影响连接）: Keychain 写入密码失败: " + s.error().text());
    }
    if (in.passphrase) {
      auto s = secrets.write(ssh_passphrase_keyring_entry(id, host.username), *in.passphrase);
      if (!s.ok())
        log::warn(kRemoteHostLog,
                  "[ssh] 写入 Keychain passphrase 失败（不影响连接）: Keychain 写入失败: " + s.error().text());
    }
  }

  ConnectRecord rec;
  for (const auto& t : report.tools)
    if (t.tool == "claude") {
      rec.claude_path = t.path;
      rec.claude_version = t.version;
      break;
    }
  rec.home_dir = report.homeDir;
  rec.detected_tools = Json(report.tools).dump();
  if (reset || outcome.kind == ConnectOutcome::Kind::FirstSeen) rec.new_fingerprint = fingerprint;
  TRY(record_connect(db, id, rec));
  return report;
}

Result<RemoteEnvReport> test_remote_host_connection(const TestRemoteHostInput& in,
                                                    const std::vector<std::string>& agent_executables) {
  if (!is_auth_method(in.authMethod)) return err("无效的 auth_method: " + in.authMethod);
  SshAuth auth;
  if (in.authMethod == "key") {
    if (!in.privateKeyPath || text::trim(*in.privateKeyPath).empty()) return err("key 认证缺少 private_key_path");
    auth.kind = SshAuth::Kind::Key;
    auth.path = *in.privateKeyPath;
    if (in.passphrase && !in.passphrase->empty()) auth.passphrase = in.passphrase;
  } else if (in.authMethod == "password") {
    if (!in.password || in.password->empty()) return err("password 认证缺少 password");
    auth.kind = SshAuth::Kind::Password;
    auth.password = *in.password;
  } else {
    auth.kind = SshAuth::Kind::Agent;
  }
  auto pool = SshConnectionPool::create(false);
  const std::string id = "__test__" + uuid::new_v4();
  TRY_ASSIGN(auto outcome, pool->connect(ConnectRequest{id, in.hostname, in.port, in.username, auth, std::nullopt}));
  auto report = remote_env_probe(*pool, id, outcome.presented, "unknown", {}, agent_executables);
  pool->disconnect(id);
  return report;
}

Status<> delete_remote_host(const db::Database& db, SshConnectionPool& pool, const std::string& id,
                            const SecretStore& secrets) {
  pool.disconnect(id);
  auto row = db_get_remote_host(db, id);
  if (row.ok() && *row) {
    // Missing entries and an unreachable keyring must not keep the row alive.
    (void)secrets.remove(ssh_passphrase_keyring_entry(id, (*row)->username));
    (void)secrets.remove(ssh_password_keyring_entry(id, (*row)->username));
  }
  return delete_remote_host_row(db, id);
}

}  // namespace brinvel::ssh
