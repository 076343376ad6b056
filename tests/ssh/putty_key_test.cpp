// PuTTY key files that cannot become a key are refused in the user's words
// before anything is derived or sent: damaged structure, versions and
// ciphers that are not PuTTY's, a missing passphrase, and Argon2 parameters
// that would take the machine's memory. Real keys made by puttygen sign in
// to Debian's sshd in tests/scripts/ssh_putty_keys_real.sh.
#include <gtest/gtest.h>

#include "ssh/putty_key.h"

namespace brinvel::ssh {
namespace {

const std::string kPublic = "Public-Lines: 1\nAAAAC3NzaC1lZDI1NTE5AAAAIAEcfk4XvCZ9RrejVdQP2GwNAVOgYZ2JcCGudeg9fxXN\n";

std::string file(const std::string& head, const std::string& encryption, const std::string& derivation = "") {
  return head + "\nEncryption: " + encryption + "\nComment: test\n" + kPublic + derivation +
         "Private-Lines: 1\nAAAAIGJ5dGVzIG9mIGEgcHJpdmF0ZSBrZXkgdGhhdCBpcyBub3QgcmVhbA==\nPrivate-MAC: 00\n";
}

TEST(SshPuttyKey, FilesThatCannotBeAKeyAreRefusedInWords) {
  const std::string argon = "Key-Derivation: Argon2id\nArgon2-Memory: 8192\nArgon2-Passes: 8\nArgon2-Parallelism: 1\n"
                            "Argon2-Salt: 00112233\n";
  struct Case {
    std::string content;
    std::optional<std::string> passphrase;
    std::string refusal;
  };
  const Case cases[] = {
      {"PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\n", std::nullopt, "PuTTY 私钥文件已损坏"},
      {file("PuTTY-User-Key-File-1: ssh-ed25519", "none"), std::nullopt, "不支持的 PuTTY 私钥格式版本: 1"},
      {file("PuTTY-User-Key-File-3: ssh-ed25519", "aes128-cbc"), "p", "不支持的 PuTTY 私钥加密方式: aes128-cbc"},
      {file("PuTTY-User-Key-File-3: ssh-ed25519", "aes256-cbc", argon), std::nullopt, "PuTTY 私钥已加密，需要口令"},
      {file("PuTTY-User-Key-File-3: ssh-ed25519", "aes256-cbc", argon), std::string(), "PuTTY 私钥已加密，需要口令"},
      {file("PuTTY-User-Key-File-3: ssh-ed25519", "aes256-cbc",
            "Key-Derivation: Argon2id\nArgon2-Memory: 99999999\nArgon2-Passes: 8\nArgon2-Parallelism: 1\n"
            "Argon2-Salt: 00\n"),
       "p", "不支持的 PuTTY 私钥 Argon2 参数: Argon2-Memory = 99999999"},
      {file("PuTTY-User-Key-File-3: ssh-ed25519", "aes256-cbc", "Key-Derivation: scrypt\n"), "p",
       "不支持的 PuTTY 私钥密钥派生方式: scrypt"},
      // Well formed, but the MAC is not the file's: the key is never used.
      {file("PuTTY-User-Key-File-3: ssh-ed25519", "none"), std::nullopt, "PuTTY 私钥文件已损坏（MAC 校验失败）"},
      {file("PuTTY-User-Key-File-2: ssh-ed25519", "none"), std::nullopt, "PuTTY 私钥文件已损坏（MAC 校验失败）"},
      {"PuTTY-User-Key-File-3: ssh-ed25519\nPublic-Lines: 5\nAAAA\n", std::nullopt, "PuTTY 私钥文件已损坏"},
      {"PuTTY-User-Key-File-3: ssh-ed25519\nPublic-Lines: -1\n", std::nullopt, "PuTTY 私钥文件已损坏"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(is_putty_key(c.content));
    auto r = putty_key_to_openssh(c.content, c.passphrase);
    ASSERT_FALSE(r.ok()) << c.content;
    EXPECT_EQ(r.error().text(), c.refusal) << c.content;
  }
  EXPECT_FALSE(is_putty_key("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
}

// A version-3 ed25519 key made by puttygen (no passphrase, its MAC intact).
const std::string kRealKey =
    "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nComment: ed25519-key-20261215\nPublic-Lines: 2\n"
    "AAAAC3NzaC1lZDI1NTE5AAAAIAosjkGvhoeOeZbAtXosrhipPESaSpNfiEv0yNHd\noyZs\nPrivate-Lines: 1\n"
    "AAAAIGxaOEkJA8vU20g8sV9zHCJouA6cevpzdn7qFHWKs1cK\n"
    "Private-MAC: 64effb3122bd9be83cf50780ccdd95069e8febb1163d86f759d17122a9cba5f4\n";

// Whatever is taken for a PuTTY file is read as one, and nothing else: a
// blank line before the header was read yet sent on as an OpenSSH key.
TEST(SshPuttyKey, DetectionAndReadingAgreeOnWhereTheHeaderStands) {
  struct Case {
    std::string content;
    bool putty;
  };
  const Case cases[] = {
      {kRealKey, true},
      {"\n" + kRealKey, true},
      {"\r\n\n" + kRealKey, true},
      {"Comment: first\n" + kRealKey, false},
      {" \n" + kRealKey, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 24));
    EXPECT_EQ(is_putty_key(c.content), c.putty);
    auto r = putty_key_to_openssh(c.content, std::nullopt);
    EXPECT_EQ(r.ok(), c.putty);
    if (r.ok()) {
      EXPECT_EQ(r.value().rfind("-----BEGIN OPENSSH PRIVATE KEY-----\n", 0), 0u);
    }
  }
}

}  // namespace
}  // namespace brinvel::ssh
