// Sealed values "enc:v1:", strict Base64, and the key files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <vector>

#include "base/encoding.h"
#include "base/fs.h"
#include "database/secrets.h"
#include "support.h"
#include "support/processes.h"

namespace brinvel::dbtest {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Checks sealed values, the Base64 text around them and the life of a master key file by calling
// the database and encoding functions directly. The hex helpers turn literals into keys, nonces
// and byte strings, so fixed inputs can be compared with exact sealed texts. The key file tests
// use real folders, with forked processes for the creation race. Some also install a key that the
// later calls use without naming it, so that state has to be cleared between tests.
db::MasterKey key_of(const std::string& hex) {
  std::array<unsigned char, 32> b{};
  // Byte i comes from the two digits at 2 * i, so "fe" at the start gives b[0] = 254. The string
  // needs 64 digits; any beyond that are ignored.
  for (size_t i = 0; i < 32; ++i) b[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return db::MasterKey(b);
}

std::array<unsigned char, 12> nonce_of(const std::string& hex) {
  std::array<unsigned char, 12> b{};
  for (size_t i = 0; i < 12; ++i) b[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return b;
}

std::string unhex(const std::string& hex) {
  std::string out;
  // Takes two digits a step, so the input should have an even length; a last single digit would
  // become a byte of its own.
  for (size_t i = 0; i < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

const std::string kZeroKey(64, '0');

// AES-256-GCM reference vectors (zero key and nonce; the published
// 256-bit-key case with a 64-byte plaintext), in the sealed text form.
struct Vector {
  // The first three are hex, with 64 digits for the key and 24 for the nonce; sealed is the whole
  // expected text, prefix included.
  std::string key, nonce, plaintext_hex, sealed;
};
// The Base64 body holds nonce, ciphertext and tag in that order. In the first case 12 + 0 + 16 =
// 28 bytes make 40 characters, and the 16 leading A's are the zero nonce.
const Vector kVectors[] = {
    {kZeroKey, "000000000000000000000000", "", "enc:v1:AAAAAAAAAAAAAAAAUw+K+8dFNrmpY7TxxMtziw=="},
    {kZeroKey, "000000000000000000000000", "00000000000000000000000000000000",
     "enc:v1:AAAAAAAAAAAAAAAAzqdAPU1ga24HTsXTuvOdGNDRyKeZmWvwJluYtdSKuRk="},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
     "ba637b391aafd255",
     "enc:v1:yv66vvrO263eyviIUi3B8JlWfQf0fzejKoRCfWQ6jNy/5cDJdZiivSVV0aqMsI5IWQ27PaewixBWgog4xfYeY5O6egq8yfZiiYAVrbCU2s"
     "XZNHG97BpQInDjzGw="},
};

TEST(SealedValue, KnownAnswerVectors) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.sealed);
    // The nonce is passed in because a fresh one would change the output on each run and leave
    // nothing fixed to compare.
    auto sealed = db::encrypt_field_value_with_nonce(unhex(v.plaintext_hex), key_of(v.key), nonce_of(v.nonce));
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(*sealed, v.sealed);
  }
  // The first two open to their plaintexts; the third's plaintext is not UTF-8.
  EXPECT_EQ(db::decrypt_field_value(kVectors[0].sealed, key_of(kZeroKey)).value(), "");
  // Built with a count, since a literal of null characters would end at the first one.
  EXPECT_EQ(db::decrypt_field_value(kVectors[1].sealed, key_of(kZeroKey)).value(), std::string(16, '\0'));
  // The key and tag are right here, so the refusal comes from the text check after decryption: the
  // plaintext starts d9 31, and 31 cannot follow the lead byte d9.
  auto third = db::decrypt_field_value(kVectors[2].sealed, key_of(kVectors[2].key));
  ASSERT_FALSE(third.ok());
  EXPECT_THAT(third.error().text().shown(words_for_test()), StartsWith("参数无效: 明文不是合法 UTF-8: "));
}

TEST(SealedValue, FreshNonceEachTimeAndExactLengths) {
  auto key = key_of(std::string(64, 'a'));
  auto a = db::encrypt_field_value("abc", key).value();
  auto b = db::encrypt_field_value("abc", key).value();
  // Equal texts would mean a repeated nonce, which GCM does not allow under one key.
  EXPECT_NE(a, b);
  // The prefix "enc:v1:" adds 7 characters to those 44.
  EXPECT_EQ(a.size(), 51u);  // 12 + 3 + 16 bytes -> 44 Base64 characters
  EXPECT_EQ(db::decrypt_field_value(a, key).value(), "abc");
  EXPECT_EQ(db::decrypt_field_value(b, key).value(), "abc");
  auto unicode = db::encrypt_field_value("密钥🔑", key).value();
  EXPECT_EQ(db::decrypt_field_value(unicode, key).value(), "密钥🔑");
}

// The cases go from the outer check to the inner one: prefix, Base64, length, then authentication.
TEST(SealedValue, RefusalsInOrder) {
  auto key = key_of(std::string(64, 'b'));
  auto good = db::encrypt_field_value("secret", key).value();
  std::string body = good.substr(7);
  auto raw = encoding::base64_decode(body).value();
  // Changes one bit of one raw byte and encodes again, so prefix, Base64 and length stay valid and
  // only authentication can refuse. "secret" gives 12 + 6 + 16 = 34 bytes: 0 to 11 are the nonce,
  // 12 to 17 the ciphertext, 18 to 33 the tag.
  auto flip = [&](size_t i) {
    std::string r = raw;
    r[i] = static_cast<char>(r[i] ^ 0x01);
    return "enc:v1:" + encoding::base64_encode(r);
  };
  struct Case {
    std::string value;
    std::string text;
  } cases[] = {
      {"secret", "参数无效: 不是加密格式的字符串"},
      {"ENC:V1:" + body, "参数无效: 不是加密格式的字符串"},
      {"enc:v1:" + body.substr(0, body.size() - 2), "参数无效: base64 解析失败: "},  // padding dropped
      {"enc:v1:" + std::string(body).replace(0, 1, "-"), "参数无效: base64 解析失败: "},  // URL-safe symbol
      {"enc:v1:" + encoding::base64_encode(std::string(27, 'x')), "参数无效: 密文长度异常"},
      {flip(0), "参数无效: 解密失败：主密钥不匹配或数据已损坏"},               // nonce
      {flip(13), "参数无效: 解密失败：主密钥不匹配或数据已损坏"},              // ciphertext
      {flip(raw.size() - 1), "参数无效: 解密失败：主密钥不匹配或数据已损坏"},  // tag
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = db::decrypt_field_value(c.value, key);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), AppError::Kind::InvalidInput);
    EXPECT_THAT(r.error().text().shown(words_for_test()), StartsWith(c.text));
    // The first case passes "secret" itself as the value, so this also checks that a refusal does
    // not echo its input.
    EXPECT_THAT(r.error().text().shown(words_for_test()), ::testing::Not(HasSubstr("secret")));
  }
  // A key that differs in one byte.
  auto other = key_of("0b" + std::string(62, 'b'));
  // The first byte is 0b instead of bb. The message is the one for damaged data, so a caller
  // cannot tell the two apart.
  EXPECT_EQ(db::decrypt_field_value(good, other).error().text().shown(words_for_test()), "参数无效: 解密失败：主密钥不匹配或数据已损坏");
  // The empty plaintext under the right key: exactly 28 bytes.
  auto empty = db::encrypt_field_value("", key).value();
  // Nonce and tag alone make 12 + 16 bytes, the shortest valid body; the 27-byte case above is one
  // short of it.
  EXPECT_EQ(encoding::base64_decode(empty.substr(7)).value().size(), 28u);
  EXPECT_EQ(db::decrypt_field_value(empty, key).value(), "");
}

// Each byte string has one accepted spelling. "Zg==" ends in 100000, whose four spare bits are
// zero, while "Zh==" ends in 100001 and is refused although its first eight bits are the same.
TEST(Base64, StrictDecoding) {
  struct Case {
    const char* text;
    bool ok;
    std::string bytes;
  } cases[] = {
      {"", true, ""},
      {"Zg==", true, "f"},
      {"Zm8=", true, "fo"},
      {"Zm9v", true, "foo"},
      {"+/+/", true, "\xfb\xff\xbf"},
      {"Zg", false, ""},        // padding missing
      {"Zg=", false, ""},       // length
      {"Zh==", false, ""},      // non-zero trailing bits
      {"Zm9=", false, ""},      // non-zero trailing bits
      {"Z===", false, ""},      // too much padding
      {"Zg==Zg==", false, ""},  // padding inside
      {"Zm9v\n", false, ""},    // line break
      {"Zm 9", false, ""},      // white space
      {"-_-_", false, ""},      // URL-safe alphabet
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = encoding::base64_decode(c.text);
    EXPECT_EQ(r.ok(), c.ok);
    if (c.ok && r.ok()) {
      EXPECT_EQ(*r, c.bytes);
      // Encoding must give back the very text that was decoded.
      EXPECT_EQ(encoding::base64_encode(*r), c.text);
    }
  }
}

class KeyFileTest : public ::testing::Test {
 protected:
  // The installed key lives outside the fixture, so without this it would reach the next test in
  // the same process.
  void TearDown() override { db::testing::clear_master_key(); }
  TempDir dir;
};


TEST_F(KeyFileTest, CreatedPrivateWholeAndNeverReplaced) {
  auto path = dir / "nested" / "deeper" / ".secret_key";
  stdfs::create_directories(path.parent_path());
  // What a creator killed before its link left: it holds key bytes and goes.
  const auto dead = path.parent_path() / (".secret_key." + std::to_string(ended_pid()) + ".9f.brinvel-tmp");
  { std::ofstream(dead) << std::string(32, 'k'); }
  mode_t old = ::umask(0);  // even with an open umask the key is private
  auto key = db::load_or_create_master_key(path);
  ::umask(old);
  // The umask is put back before this line because a failed ASSERT leaves the test at once.
  ASSERT_TRUE(key.ok()) << key.error().text().shown(words_for_test());
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(st.st_nlink, 1u);  // the temporary name is gone
  // One entry means the key file alone: both the leftover planted above and this call's own
  // temporary are gone.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(path.parent_path()), stdfs::directory_iterator()), 1);
  EXPECT_EQ(db::load_master_key(path).value(), *key);

  auto again = db::load_or_create_master_key(path);
  ASSERT_TRUE(again.ok()) << again.error().text().shown(words_for_test());
  EXPECT_EQ(*again, *key);
  EXPECT_EQ(db::load_master_key(path).value(), *key);
}

// Fresh starts at once in one folder: every one of them ends with the key the
// first link put in place, none fails, and no temporary is left.
TEST_F(KeyFileTest, RacingCreatorsAllEndWithTheWinnersKey) {
  constexpr int kProcs = 8;
  for (int round = 0; round < 12; ++round) {
    // A new folder each round, since a key left from the round before would turn the race into
    // plain loading.
    TempDir folder;
    const auto path = folder / ".secret_key";
    // Nothing is written to this pipe. A child's read ends only when every copy of the write end
    // is closed, so each child closes its own and the parent closes the last after forking all.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<std::pair<pid_t, int>> children;
    for (int i = 0; i < kProcs; ++i) {
      int out[2];
      ASSERT_EQ(::pipe(out), 0);
      pid_t pid = ::fork();
      // The child leaves through _exit, so it runs no destructors of the parent's objects and does
      // not go on with the test loop.
      if (pid == 0) {
        ::close(gate[1]);
        char c;
        (void)!::read(gate[0], &c, 1);  // all start when the gate closes
        auto key = db::load_or_create_master_key(path);
        // The first byte says key or error, and the rest is the raw key or the message. The size
        // is given because a key may contain null bytes.
        std::string answer = key.ok() ? "K" + std::string(reinterpret_cast<const char*>(key->data()), key->size())
                                      : "E" + key.error().text().shown(words_for_test());
        (void)!::write(out[1], answer.data(), answer.size());
        ::_exit(0);
      }
      ::close(out[1]);
      // The parent's write end is closed before the next fork, so no later child inherits it and
      // the read below ends when this child exits.
      children.emplace_back(pid, out[0]);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    std::set<std::string> keys;
    for (auto [pid, fd] : children) {
      std::string answer;
      char buf[256];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
      ::close(fd);
      int status = 0;
      ::waitpid(pid, &status, 0);
      // An empty answer means the child died before it could report.
      ASSERT_FALSE(answer.empty());
      EXPECT_EQ(answer[0], 'K') << answer.substr(1);
      keys.insert(answer.substr(1));
    }
    auto on_disk = db::load_master_key(path);
    ASSERT_TRUE(on_disk.ok()) << on_disk.error().text().shown(words_for_test());
    // Equal answers collapse in the set, so one element means that all eight processes returned
    // the same key.
    ASSERT_EQ(keys.size(), 1u) << "round " << round;
    EXPECT_EQ(*keys.begin(), std::string(reinterpret_cast<const char*>(on_disk->data()), on_disk->size()));
    EXPECT_EQ(std::distance(stdfs::directory_iterator(folder.path()), stdfs::directory_iterator()), 1);
  }
}

TEST_F(KeyFileTest, DanglingSymlinkIsNotFollowed) {
  auto target = dir / "elsewhere";
  auto path = dir / ".secret_key";
  stdfs::create_symlink(target, path);
  auto key = db::load_or_create_master_key(path);
  ASSERT_FALSE(key.ok());
  EXPECT_THAT(key.error().text().shown(words_for_test()), StartsWith("无法打开主密钥文件: "));
  // Creating the key through the link would have made this file.
  EXPECT_FALSE(stdfs::exists(target));
}

TEST_F(KeyFileTest, WrongLengthIsRefusedAndKept) {
  // An empty file and one byte to either side of 32; the empty one must not count as missing and
  // be filled.
  for (size_t n : {0u, 31u, 33u}) {
    auto path = dir / (".secret_key" + std::to_string(n));
    std::string bytes(n, 'k');
    ASSERT_TRUE(fs::write_file_atomic(path, bytes, {false, 0600}).ok());
    // Loaded, or met by a start that would make a key: refused, never replaced.
    for (auto r : {db::load_master_key(path), db::load_or_create_master_key(path)}) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text().shown(words_for_test()), "主密钥文件长度异常：期望 32 字节，实际 " + std::to_string(n));
    }
    EXPECT_EQ(fs::read_file(path).value(), bytes);
  }
  auto missing = db::load_master_key(dir / "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().text().shown(words_for_test()), StartsWith("无法打开主密钥文件: "));
}

TEST_F(KeyFileTest, InstallLoadsOrCreatesAndKeyWorksAcrossDirectories) {
  db::testing::clear_master_key();
  EXPECT_EQ(db::encrypt_secret("x").error().text().shown(words_for_test()), "local_crypto 未初始化");
  // The body is only 3 bytes, far too short to open, yet the missing key is what gets reported.
  EXPECT_EQ(db::decrypt_secret("enc:v1:AAAA").error().text().shown(words_for_test()), "local_crypto 未初始化");
  ASSERT_TRUE(db::install_master_key(dir.path()).ok());
  auto sealed = db::encrypt_secret("token-1").value();
  EXPECT_EQ(db::decrypt_secret(sealed).value(), "token-1");
  // Another instance reads it with this directory's key file.
  EXPECT_EQ(db::decrypt_with_key_at(sealed, dir.path()).value(), "token-1");
  TempDir other;
  // The right key is still installed, so this failure shows that the key is taken from the given
  // folder alone.
  EXPECT_THAT(db::decrypt_with_key_at(sealed, other.path()).error().text().shown(words_for_test()), StartsWith("无法打开主密钥文件: "));
  EXPECT_FALSE(stdfs::exists(other / ".secret_key"));  // reading never creates a key
}

TEST_F(KeyFileTest, CredentialStorageNeverFallsBackToPlainText) {
  db::testing::clear_master_key();
  // Empty and already-sealed texts pass with or without a key.
  EXPECT_EQ(db::encrypt_secret_or_plain("").value(), "");
  // "abc" is no valid sealed body, so the prefix alone decides that a text passes unchanged.
  EXPECT_EQ(db::encrypt_secret_or_plain("enc:v1:abc").value(), "enc:v1:abc");
  // Capture starts before the refused call so that the lines it logs can be searched for the
  // secret.
  LogCapture logs;
  auto plain = db::encrypt_secret_or_plain("sk-live-123");
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().text().shown(words_for_test()), "local_crypto 未初始化");
  for (const auto& l : logs.lines()) EXPECT_THAT(l.message, ::testing::Not(HasSubstr("sk-live-123")));

  ASSERT_TRUE(db::install_master_key(dir.path()).ok());
  auto sealed = db::encrypt_secret_or_plain("sk-live-123").value();
  EXPECT_TRUE(db::is_encrypted_value(sealed));
  EXPECT_EQ(db::encrypt_secret_or_plain(sealed).value(), sealed);  // never sealed twice
}

}  // namespace
}  // namespace brinvel::dbtest
