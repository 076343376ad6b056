// How a host's secrets become the one authentication attempt, and the
// failures that stop a connect before the network is touched.
#include <gtest/gtest.h>

#include <libssh/libssh.h>

#include <map>

#include "base/testing.h"
#include "ssh/auth.h"
#include "ssh/pool.h"
#include "ssh/remote_host.h"

namespace brinvel::ssh {
namespace {

// Exercises the way from a saved host and its secrets to a connection attempt, in the order a
// connect takes it. Credential resolution comes first, with a fake keyring reader that can record
// what it was asked. Then ssh_authenticate runs on an unconnected session to reach the errors
// raised while the method or key file is examined. Last come the pool's connect and the connection
// test, which must fail with fixed texts and leave nothing registered. This helper supplies the
// same id and user name to the credential tests, and the expected keyring entry depends on both.
RemoteHost host(std::string method, std::optional<std::string> key = std::nullopt) {
  RemoteHost h;
  h.id = "h1";
  h.username = "dev";
  h.auth_method = std::move(method);
  h.private_key_path = std::move(key);
  return h;
}

TEST(SshCredentials, ResolutionByMethod) {
  std::map<std::string, std::string> keyring = {
      {std::string(kPasswordService) + ":h1", "remembered-pw"},
      {std::string(kPassphraseService) + ":h1", "remembered-pp"},
  };
  std::vector<std::string> asked;
  SecretReader reader = [&](const KeyringEntry& e) -> std::optional<std::string> {
    // Recorded before the lookup, so a miss would count as a question too. The lookup goes by
    // service alone, which means a wrong account shows up in this list and not as a missing
    // secret.
    asked.push_back(e.service + "/" + e.account);
    auto it = keyring.find(e.service);
    if (it == keyring.end()) return std::nullopt;
    return it->second;
  };

  // The keyring does hold a password for this host, so the empty list below proves that a typed
  // one wins without a keyring read.
  auto typed = resolve_credentials(host("password"), std::string("typed"), std::nullopt, reader);
  ASSERT_TRUE(typed.ok());
  EXPECT_EQ(typed->password, "typed");
  EXPECT_TRUE(asked.empty());

  auto remembered = resolve_credentials(host("password"), std::nullopt, std::nullopt, reader);
  ASSERT_TRUE(remembered.ok());
  EXPECT_EQ(remembered->kind, SshAuth::Kind::Password);
  EXPECT_EQ(remembered->password, "remembered-pw");
  ASSERT_EQ(asked.size(), 1u);
  // The service carries the host id after a colon and the account is the user name: id h1 and user
  // dev give ":h1" and then "/dev".
  EXPECT_EQ(asked[0], "com.quendal.orvane.ssh-password:h1/dev");

  // An empty typed passphrase counts as given: the keyring is not asked.
  asked.clear();
  auto key = resolve_credentials(host("key", "/k"), std::nullopt, std::string(), reader);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->kind, SshAuth::Kind::Key);
  EXPECT_EQ(key->passphrase, "");
  EXPECT_TRUE(asked.empty());
  // Here the passphrase is absent rather than empty, and that difference is what sends the
  // resolver to the keyring.
  auto key_kept = resolve_credentials(host("key", "~/k"), std::nullopt, std::nullopt, reader);
  ASSERT_TRUE(key_kept.ok());
  EXPECT_EQ(key_kept->passphrase, "remembered-pp");
  EXPECT_EQ(key_kept->path, "~/k");  // never expanded

  auto agent = resolve_credentials(host("agent"), std::string("x"), std::nullopt, reader);
  ASSERT_TRUE(agent.ok());
  EXPECT_EQ(agent->kind, SshAuth::Kind::Agent);
}

TEST(SshCredentials, ResolutionFailures) {
  SecretReader nothing = [](const KeyringEntry&) -> std::optional<std::string> { return std::nullopt; };
  // The key host fails for want of a path, the password host because this reader finds nothing,
  // and "Key" because methods are matched with their case.
  const std::pair<RemoteHost, std::string> cases[] = {
      {host("key"), "key 认证缺少 private_key_path"},
      {host("password"), "password 认证缺少 password 参数（且 OS Keychain 中没有记住的密码）"},
      {host("Key"), "未知 auth_method: Key"},
  };
  for (const auto& [h, text] : cases) {
    auto r = resolve_credentials(h, std::nullopt, std::nullopt, nothing);
    ASSERT_FALSE(r.ok()) << h.auth_method;
    EXPECT_EQ(r.error().text().shown(words_for_test()), text);
  }
}

TEST(SshAuthenticate, RefusesBeforeSendingAnything) {
  testing::TempDir dir;
  testing::write_text(dir / "putty.ppk", "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\n");
  testing::write_text(dir / "junk", "not a key at all\n");
  ssh_session s = ssh_new();  // never connected: any request would fail differently
  ASSERT_NE(s, nullptr);
  auto run = [&](SshAuth a) { return ssh_authenticate(s, "dev", a, nullptr, 1000); };

  SshAuth agent;
  agent.kind = SshAuth::Kind::Agent;
  // rfind with position 0 can match at the very start or not at all, so a result of 0 means
  // "begins with". It leaves the rest of the message free to change.
  EXPECT_EQ(run(agent).error().text().shown(words_for_test()).rfind("Agent 认证尚未实现（", 0), 0u);

  SshAuth key;
  key.kind = SshAuth::Kind::Key;
  key.path = (dir / "missing").string();
  // The text names the path as given and ends in the system's reason, so the whole message can be
  // compared.
  EXPECT_EQ(run(key).error().text().shown(words_for_test()), "加载私钥失败 (" + key.path + "): No such file or directory (os error 2)");
  key.path = (dir / "putty.ppk").string();
  EXPECT_NE(run(key).error().text().shown(words_for_test()).find("PuTTY"), std::string::npos);
  key.path = (dir / "junk").string();
  EXPECT_EQ(run(key).error().text().shown(words_for_test()).rfind("加载私钥失败 (" + key.path + "): ", 0), 0u);
  // The checks above are EXPECTs, which carry on after a failure, so this release is still
  // reached. An ASSERT placed between would return early and leak the session.
  ssh_free(s);
}

TEST(SshConnect, FailuresBeforeAnyRegistration) {
  auto pool = SshConnectionPool::create(false);
  SshAuth a;
  a.kind = SshAuth::Kind::Password;
  a.password = "x";

  // A cancel mark stops the attempt before any network activity.
  pool->cancel("c");
  // The mark was set under the id "c" before this connect began, so it has to be kept until an
  // attempt with the same id picks it up.
  auto cancelled = pool->connect(ConnectRequest{"c", "192.0.2.1", 22, "u", a, std::nullopt});
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().text().shown(words_for_test()), "__CONNECT_CANCELLED__");

  // Port 1 on the loopback refuses at once: no retry, the handshake text.
  auto refused = pool->connect(ConnectRequest{"r", "127.0.0.1", 1, "u", a, std::nullopt});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text().shown(words_for_test()).rfind("SSH 握手失败: ", 0), 0u) << refused.error().text().shown(words_for_test());
  // A failed connect must leave no entry behind, and the run below on the same id therefore
  // reports that the host is not connected.
  EXPECT_FALSE(pool->is_connected("r"));

  auto run = pool->run("r", "true", RunOptions{});
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().text().shown(words_for_test()), "Remote host r 未连接");
  pool->disconnect("never-connected");  // never fails
}

TEST(SshConnect, TestConnectionChecksItsInputFirst) {
  struct Case {
    TestRemoteHostInput in;
    std::string error;
  };
  auto base = [](std::string method) {
    TestRemoteHostInput in;
    in.hostname = "192.0.2.1";
    in.username = "u";
    in.authMethod = std::move(method);
    return in;
  };
  Case cases[] = {{base("pass"), "无效的 auth_method: pass"},
                  {base("key"), "key 认证缺少 private_key_path"},
                  {base("password"), "password 认证缺少 password"}};
  // A path of blanks counts as no path, so the base case is made harder here without changing the
  // expected error.
  cases[1].in.privateKeyPath = "   ";
  // An empty password is refused here, unlike the empty passphrase above, which counts as given.
  cases[2].in.password = "";
  for (const auto& c : cases) {
    auto r = test_remote_host_connection(c.in, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text().shown(words_for_test()), c.error);
  }
}

}  // namespace
}  // namespace brinvel::ssh
