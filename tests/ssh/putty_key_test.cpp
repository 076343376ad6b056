// PuTTY key files that cannot become a key are refused in the user's words
// before anything is derived or sent: damaged structure, versions and
// ciphers that are not PuTTY's, a missing passphrase, and Argon2 parameters
// that would take the machine's memory. Real keys made by puttygen sign in
// to Debian's sshd in tests/scripts/ssh_putty_keys_real.sh.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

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
       "p",
       "PuTTY 私钥的 Argon2 参数超出上限: Argon2-Memory = 99999999（上限 262144 KiB），派生会占用过多内存或时间；"
       "请用 PuTTY 的密钥工具以默认参数重新保存此私钥"},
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
    EXPECT_EQ(r.error().text().shown(words_for_test()), c.refusal) << c.content;
  }
  EXPECT_FALSE(is_putty_key("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
}

// An encrypted file whose private part is two cipher blocks: everything up to
// the MAC check runs, and the MAC (not the file's) fails.
std::string argon(std::uint32_t memory, std::uint32_t passes, std::uint32_t lanes) {
  return "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: aes256-cbc\nComment: test\n" + kPublic +
         "Key-Derivation: Argon2id\nArgon2-Memory: " + std::to_string(memory) +
         "\nArgon2-Passes: " + std::to_string(passes) + "\nArgon2-Parallelism: " + std::to_string(lanes) +
         "\nArgon2-Salt: 00112233445566778899aabbccddeeff\nPrivate-Lines: 1\nAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n"
         "Private-MAC: 00\n";
}

// A file one step above any cap is refused before anything is derived, with
// the limit named; one at the caps is derived under the connect's time limit
// and its cancel, which end it however long the file asks it to run.
TEST(SshPuttyKey, Argon2IsCappedAndItsDerivationEndsWithTheConnectsLimit) {
  using namespace std::chrono;
  struct Above {
    std::string content;
    const char* limit;
  };
  const Above above[] = {
      {argon(kMaxArgonMemoryKiB + 1, 1, 1), "Argon2-Memory = 262145（上限 262144 KiB）"},
      {argon(8192, kMaxArgonPasses + 1, 1), "Argon2-Passes = 101（上限 100）"},
      {argon(8192, 1, kMaxArgonLanes + 1), "Argon2-Parallelism = 17（上限 16）"},
      {argon(1u << 20, 1000, 64), "Argon2-Memory = 1048576（上限 262144 KiB）"},
  };
  for (const auto& c : above) {
    // A limit of one millisecond: a refusal that came after any derivation would time out instead.
    auto r = putty_key_to_openssh(c.content, "p", DerivationLimit{milliseconds(1), nullptr});
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().text().shown(words_for_test()), ::testing::HasSubstr(c.limit));
  }

  // Small parameters: the derivation runs to its end and the wrong passphrase shows in the MAC.
  auto small = putty_key_to_openssh(argon(8192, 1, 1), "p");
  ASSERT_FALSE(small.ok());
  EXPECT_EQ(small.error().text().shown(words_for_test()), "PuTTY 私钥的口令错误或文件已损坏（MAC 校验失败）");

  // At every cap at once (minutes of work): the connect's limit ends it.
  const auto at_caps = argon(kMaxArgonMemoryKiB, kMaxArgonPasses, kMaxArgonLanes);
  const auto limit = seconds(2);
  auto started = steady_clock::now();
  auto timed = putty_key_to_openssh(at_caps, "p", DerivationLimit{limit, nullptr});
  auto took = steady_clock::now() - started;
  ASSERT_FALSE(timed.ok());
  EXPECT_THAT(timed.error().text().shown(words_for_test()), ::testing::HasSubstr("超过连接时限 2s，已中止"));
  EXPECT_LT(took, limit + seconds(5));

  // The connect's cancel ends it as well.
  std::atomic<int> asked{0};
  started = steady_clock::now();
  auto cancelled = putty_key_to_openssh(at_caps, "p", DerivationLimit{seconds(60), [&] { return ++asked > 3; }});
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().text().shown(words_for_test()), "__CONNECT_CANCELLED__");
  EXPECT_LT(steady_clock::now() - started, seconds(10));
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
