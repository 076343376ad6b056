/*
 * Turns a host's login settings into an SshAuth and carries that choice out on an open libssh
 * session. resolve_credentials picks the method and its secrets, and ssh_authenticate sends the
 * password or key request through drive, which repeats a non-blocking call while it watches the
 * cancel callback and the time limit. An early end is reported through two flags that must be read
 * before the return code. The key file is read afresh for each exchange, so a precheck hands
 * nothing on to it.
 */
#include "ssh/auth.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include <libssh/libssh.h>
#include <openssl/crypto.h>

#include "base/text.h"
#include "platform/keyring.h"
#include "ssh/putty_key.h"
#include "ssh/connect_cancel.h"

namespace brinvel::ssh {

const char* SshAuth::name() const {
  switch (kind) {
    case Kind::Key: return "key";
    case Kind::Password: return "password";
    case Kind::Agent: break;
  }
  return "agent";
}

// Host id "h1" and user "bob" give the service kPasswordService + ":h1" and the account "bob". A
// secret is found again only under the same two strings, so changing the format loses sight of the
// ones already stored.
KeyringEntry ssh_password_keyring_entry(const std::string& host_id, const std::string& username) {
  return {std::string(kPasswordService) + ":" + host_id, username};
}

KeyringEntry ssh_passphrase_keyring_entry(const std::string& host_id, const std::string& username) {
  return {std::string(kPassphraseService) + ":" + host_id, username};
}

std::optional<std::string> read_keyring_secret(const KeyringEntry& entry) {
  auto got = platform::keyring::get_secret(entry.service, entry.account);
  if (!got.ok()) return std::nullopt;
  return std::move(*got);
}

// A typed secret wins as soon as the optional holds a value, even an empty one; the reader is
// asked only when there is none. A missing password is an error, while a missing passphrase is
// passed on, since a key file need not have one.
Result<SshAuth> resolve_credentials(const RemoteHost& host, const std::optional<std::string>& password,
                                    const std::optional<std::string>& passphrase, const SecretReader& reader) {
  SshAuth auth;
  if (host.auth_method == "key") {
    if (!host.private_key_path) return err("key 认证缺少 private_key_path");
    auth.kind = SshAuth::Kind::Key;
    auth.path = *host.private_key_path;
    auth.passphrase = passphrase ? passphrase : reader(ssh_passphrase_keyring_entry(host.id, host.username));
    return auth;
  }
  if (host.auth_method == "agent") {
    auth.kind = SshAuth::Kind::Agent;
    return auth;
  }
  if (host.auth_method == "password") {
    auto pw = password ? password : reader(ssh_password_keyring_entry(host.id, host.username));
    if (!pw) return err("password 认证缺少 password 参数（且 OS Keychain 中没有记住的密码）");
    auth.kind = SshAuth::Kind::Password;
    auth.password = std::move(*pw);
    return auth;
  }
  return err("未知 auth_method: " + host.auth_method);
}

namespace {

// The key loader must never ask a terminal for a passphrase: without one
// given, an encrypted key simply fails to load.
int no_prompt(const char*, char*, size_t, int, int, void*) { return -1; }

// An empty file is no error here: inserting an empty buffer sets the fail bit of ss, not the bad
// bit of in, so the caller gets an empty string.
Result<std::string> read_key_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return err("加载私钥失败 (" + path + "): " + AppError::io_message(std::error_code(errno, std::generic_category())));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return err("加载私钥失败 (" + path + "): " + AppError::io_message(std::error_code(errno, std::generic_category())));
  return ss.str();
}


// Runs one non-blocking request until the server answers, polling the
// socket so a cancel or the time limit ends the wait.
template <class F>
int drive(ssh_session session, F request, const std::function<bool()>& cancelled, int limit_ms, bool& stopped,
          bool& timed_out) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  ssh_set_blocking(session, 0);
  int rc = request();
  while (rc == SSH_AUTH_AGAIN) {
    if (cancelled && cancelled()) {
      stopped = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      timed_out = true;
      break;
    }
    pollfd p{ssh_get_fd(session), POLLIN, 0};
    // The wait is cut into slices of at most 200 ms so that a cancel or the deadline is noticed
    // soon even when the server stays silent. The result of poll is not needed, as the request is
    // repeated either way.
    if (p.fd >= 0) ::poll(&p, 1, 200);
    rc = request();
  }
  // Blocking mode is switched back on for whoever uses the session next. After a cancel or timeout
  // rc is still SSH_AUTH_AGAIN.
  ssh_set_blocking(session, 1);
  return rc;
}

}  // namespace

std::optional<FailureText> precheck_key_file(const std::string& path) {
  auto content = read_key_file(path);
  if (!content.ok()) return content.error().text();
  return std::nullopt;
}

Status<> ssh_authenticate(ssh_session session, const std::string& username, const SshAuth& auth,
                          const std::function<bool()>& cancelled, int limit_ms) {
  bool stopped = false;
  bool timed_out = false;
  // The flags come first because rc says nothing final after an early end. Codes other than
  // success and error, such as a denial, get the refused text. A limit of 15000 ms is shown as
  // 15s.
  auto finish = [&](int rc, const std::string& lib_fail, const std::string& refused) -> Status<> {
    if (stopped) return connect_cancelled();
    if (timed_out) return err("认证超时（" + std::to_string(limit_ms / 1000) + "s）：服务器没有回应认证请求");
    if (rc == SSH_AUTH_SUCCESS) return ok_unit();
    if (rc == SSH_AUTH_ERROR) return err(lib_fail + ssh_get_error(session));
    return err(refused);
  };
  // The request names the user itself; the option keeps the library's own
  // notion (used in its log lines) in step.
  if (auth.kind != SshAuth::Kind::Agent) ssh_options_set(session, SSH_OPTIONS_USER, username.c_str());
  switch (auth.kind) {
    case SshAuth::Kind::Agent:
      return err("Agent 认证尚未实现（待后续接入 libssh 的 ssh-agent 支持）");
    case SshAuth::Kind::Password: {
      int rc = drive(
          session, [&] { return ssh_userauth_password(session, username.c_str(), auth.password.c_str()); },
          cancelled, limit_ms, stopped, timed_out);
      return finish(rc, "密码认证失败: ", "SSH 密码认证被服务器拒绝（用户名 " + username + " 或密码错误）");
    }
    case SshAuth::Kind::Key: break;
  }
  TRY_ASSIGN(auto content, read_key_file(auth.path));
  // An empty passphrase counts as none, which also selects the error text for a key without a
  // passphrase.
  const char* pass = auth.passphrase && !auth.passphrase->empty() ? auth.passphrase->c_str() : nullptr;
  // A PuTTY file is opened with its passphrase here; the library gets the plain key.
  if (is_putty_key(content)) {
    // The passphrase's derivation counts against the connect's time limit and stops on its cancel.
    auto converted =
        putty_key_to_openssh(content, auth.passphrase, DerivationLimit{std::chrono::milliseconds(limit_ms), cancelled});
    // A cancel keeps its own error kind instead of being wrapped as a load failure, so the caller
    // can still tell the two apart.
    if (!converted.ok() && converted.error().kind() == AppError::Kind::Cancelled) return converted.error();
    if (!converted.ok()) return err("加载私钥失败 (" + auth.path + "): " + converted.error().text());
    content = std::move(*converted);
    pass = nullptr;
  }
  ssh_key key = nullptr;
  const int imported = ssh_pki_import_privkey_base64(content.c_str(), pass, no_prompt, nullptr, &key);
  // The key text is wiped before the import result is looked at, so the failure path is covered as
  // well.
  OPENSSL_cleanse(content.data(), content.size());
  if (imported != SSH_OK || !key) {
    if (key) ssh_key_free(key);
    return err("加载私钥失败 (" + auth.path + "): " +
               (pass ? "无法解析私钥（口令错误、格式不受支持或文件已损坏）"
                     : "无法解析私钥（私钥可能有口令但未提供，或格式不受支持、文件已损坏）"));
  }
  // The library picks the RSA signature hash from the server's
  // server-sig-algs announcement.
  int rc = drive(
      session, [&] { return ssh_userauth_publickey(session, username.c_str(), key); }, cancelled, limit_ms, stopped,
      timed_out);
  // The key must live until drive returns, because each repeat of the request uses it.
  ssh_key_free(key);
  return finish(rc, "公钥认证失败: ", "SSH 公钥认证被服务器拒绝（用户名 " + username + " 可能错误）");
}

}  // namespace brinvel::ssh
