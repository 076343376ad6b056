// The password envelope: a text sealed under a password as a JSON record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/json.h"
#include "database/envelope.h"
#include "database/secrets.h"

namespace brinvel::dbtest {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Made by an independent Argon2id + AES-GCM implementation (salt 00..0f,
// nonce "defghijklmno", password "correct horse 🐎").
const char* kForeignEnvelope =
    R"({"brinvel_encrypted": true, "version": 1, "algorithm": "aes-256-gcm", "kdf": "argon2id", )"
    R"("salt_b64": "AAECAwQFBgcICQoLDA0ODw==", "nonce_b64": "ZGVmZ2hpamtsbW5v", )"
    R"("ciphertext_b64": "pe1SsCxE7wJ+ryOieziZzk6qeadGUGOGwSPruyDabXhF8Q=="})";

Json parse(const std::string& s) { return parse_json(s).value(); }

// Returns the envelope with one member set, replacing the value if the key is there and adding it
// if not. The value keeps its JSON type, so 1 and "1" give different records. A parsed object
// holds a key once, so this helper can't build a repeated key; the duplicate `kdf` row further
// down edits the text instead.
std::string with(const std::string& envelope, const std::string& key, const Json& value) {
  Json j = parse(envelope);
  j[key] = value;
  return j.dump();
}

std::string without(const std::string& envelope, const std::string& key) {
  Json j = parse(envelope);
  j.erase(key);
  return j.dump();
}

// The error's wire form, parsed: code and message.
std::pair<std::string, std::string> failure(const std::string& text, const std::optional<std::string>& pw) {
  // Success comes back as "OK" with the opened text in the message slot, so a table of refusals
  // can also hold a row that is expected to open.
  auto r = db::decrypt_sync_envelope(text, pw);
  if (r.ok()) return {"OK", *r};
  auto j = parse(r.error().to_wire());
  EXPECT_EQ(j.begin().key(), "code");  // "code" first on the wire
  return {j["code"].get<std::string>(), j["message"].get<std::string>()};
}

TEST(Envelope, OpensARecordMadeElsewhere) {
  EXPECT_TRUE(db::is_sync_envelope(kForeignEnvelope));
  EXPECT_EQ(db::decrypt_sync_envelope(kForeignEnvelope, std::string("correct horse 🐎")).value(),
            R"({"hello":"世界"})");
  // A wrong password and altered data share one message, because a failed AES-GCM tag check can't
  // tell which of the two happened.
  EXPECT_EQ(failure(kForeignEnvelope, std::string("correct horse")).second, "参数无效: 解密失败：密码错误或数据已损坏");
}

TEST(Envelope, RoundTripAndWrittenForm) {
  // The three texts cover no plaintext at all, ordinary JSON and a long run of 100000 bytes. The
  // password is a single space, which counts as a password and is neither trimmed nor taken as
  // empty.
  for (std::string text : {std::string(""), std::string(R"({"settings":{"a":"b"}})"), std::string(100000, 'x')}) {
    auto sealed = db::encrypt_sync_envelope(text, " ").value();
    EXPECT_EQ(db::decrypt_sync_envelope(sealed, std::string(" ")).value(), text);
    auto j = parse(sealed);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    // The order is part of the check: it isn't alphabetical, so Json has to keep members in the
    // order in which the record wrote them.
    EXPECT_THAT(keys, ::testing::ElementsAre("brinvel_encrypted", "version", "algorithm", "kdf", "salt_b64",
                                             "nonce_b64", "ciphertext_b64"));
    // 16 salt bytes are five groups of three and one byte over, which makes 6 * 4 = 24 characters
    // ending in "==".
    EXPECT_EQ(j["salt_b64"].get<std::string>().size(), 24u);
    EXPECT_THAT(j["salt_b64"].get<std::string>(), EndsWith("=="));
    // 12 nonce bytes are four whole groups of three, so 16 characters and no padding.
    EXPECT_EQ(j["nonce_b64"].get<std::string>().size(), 16u);
    EXPECT_EQ(sealed, j.dump(2));  // two-space pretty form, no final line break
    if (text.empty()) {
      // With no plaintext the ciphertext is just the 16-byte tag, again 24 characters.
      EXPECT_EQ(j["ciphertext_b64"].get<std::string>().size(), 24u);
    }
  }
  auto a = db::encrypt_sync_envelope("same", "pw").value();
  auto b = db::encrypt_sync_envelope("same", "pw").value();
  // The same text and password must not give the same record twice, so the salt and nonce can't be
  // fixed or derived from the input.
  EXPECT_NE(a, b);
  // One space and two spaces are different passwords.
  auto one = db::encrypt_sync_envelope("t", " ").value();
  EXPECT_EQ(failure(one, std::string("  ")).first, "INVALID_INPUT");
}

// Sealing treats an empty password as invalid input. Opening treats it like a missing one and
// answers NEED_PASSWORD, as the refusal table shows.
TEST(Envelope, EmptyPasswordRefusedWhenSealing) {
  auto r = db::encrypt_sync_envelope("x", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), AppError::Kind::InvalidInput);
  EXPECT_EQ(r.error().text().shown(words_for_test()), "参数无效: 同步密码不能为空");
}

// The marker has to be the JSON value true, in an object that parses to its end and names the key
// once. A string "true", the number 1, a repeated marker or trailing text all make it an ordinary
// file.
TEST(Envelope, RecognitionOnlyForTheTrueMarkerGivenOnce) {
  struct Case {
    std::string text;
    bool envelope;
  } cases[] = {
      {kForeignEnvelope, true},
      {R"({"brinvel_encrypted": false})", false},
      {R"({"brinvel_encrypted": null})", false},
      {R"({"brinvel_encrypted": "true"})", false},
      {R"({"brinvel_encrypted": 1})", false},
      {R"({"manifest": {}, "data": {}})", false},
      {R"({"brinvel_encrypted": true, "brinvel_encrypted": true})", false},
      {R"({"brinvel_encrypted": true} x)", false},
      {R"("brinvel_encrypted")", false},
      {"[true]", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(db::is_sync_envelope(c.text), c.envelope);
    if (!c.envelope) {
      // Passed through unchanged, with or without a password.
      EXPECT_EQ(db::decrypt_sync_envelope(c.text, std::nullopt).value(), c.text);
      EXPECT_EQ(db::decrypt_sync_envelope(c.text, std::string("pw")).value(), c.text);
    }
  }
}

// Apart from the two password rows, each refusal row spoils one thing in a record that otherwise
// opens. An empty salt decodes well but is too short for Argon2, hence INTERNAL and not
// INVALID_INPUT. Version 4294967296 is 2^32, one past a 32-bit unsigned number, and fails as a
// format error, while 2 is read and then refused as unsupported. "AAAA" decodes to 3 bytes, less
// than a tag.
TEST(Envelope, EveryRefusalCode) {
  const std::string env = kForeignEnvelope;
  const std::string pw = "correct horse 🐎";
  auto ct = parse(env)["ciphertext_b64"].get<std::string>();
  auto raw = encoding::base64_decode(ct).value();
  // One bit is flipped (byte 3 goes from 0xb0 to 0xf0) and the length stays. Encoded again it is
  // still valid base64, so the row gets past decoding and fails at the tag check.
  raw[3] = static_cast<char>(raw[3] ^ 0x40);
  std::string tampered_ct = encoding::base64_encode(raw);
  // Only the first salt byte differs, 01 for 00. The length is still right, so a different key is
  // derived and the failure reads like a wrong password.
  auto salt_flipped = encoding::base64_encode(std::string("\x01\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16));
  struct Case {
    std::string text;
    std::optional<std::string> password;
    std::string code;
    std::string message;  // prefix
  } cases[] = {
      {env, std::nullopt, "NEED_PASSWORD", "该同步文件已加密，请输入同步密码"},
      {env, std::string(""), "NEED_PASSWORD", "该同步文件已加密，请输入同步密码"},
      {without(env, "kdf"), pw, "INVALID_INPUT", "参数无效: 同步文件格式错误: missing field `kdf`"},
      {with(env, "version", "1"), pw, "INVALID_INPUT", "参数无效: 同步文件格式错误: "},
      {with(env, "version", -1), pw, "INVALID_INPUT", "参数无效: 同步文件格式错误: "},
      {with(env, "version", 1.5), pw, "INVALID_INPUT", "参数无效: 同步文件格式错误: "},
      {with(env, "version", 4294967296ULL), pw, "INVALID_INPUT", "参数无效: 同步文件格式错误: "},
      {with(env, "salt_b64", 5), pw, "INVALID_INPUT", "参数无效: 同步文件格式错误: "},
      {with(env, "version", 2), pw, "INVALID_INPUT", "参数无效: 不支持的同步格式版本 2"},
      {with(env, "algorithm", "AES-256-GCM"), pw, "INVALID_INPUT", "参数无效: 不支持的加密算法/派生算法"},
      {with(env, "kdf", "scrypt"), pw, "INVALID_INPUT", "参数无效: 不支持的加密算法/派生算法"},
      {with(env, "salt_b64", "AAECAwQFBgcICQoLDA0ODw"), pw, "INVALID_INPUT", "参数无效: salt 解析失败: "},
      {with(env, "nonce_b64", "ZGVmZ2hpamts\nbW5v"), pw, "INVALID_INPUT", "参数无效: nonce 解析失败: "},
      {with(env, "ciphertext_b64", ct + "="), pw, "INVALID_INPUT", "参数无效: ciphertext 解析失败: "},
      {with(env, "nonce_b64", "AAAAAAAAAAAAAAAAAAAAAA=="), pw, "INVALID_INPUT", "参数无效: nonce 长度错误"},
      {with(env, "salt_b64", ""), pw, "INTERNAL", "密钥派生失败: "},
      {with(env, "ciphertext_b64", tampered_ct), pw, "INVALID_INPUT", "参数无效: 解密失败：密码错误或数据已损坏"},
      {with(env, "salt_b64", salt_flipped), pw, "INVALID_INPUT", "参数无效: 解密失败：密码错误或数据已损坏"},
      {with(env, "nonce_b64", "ZWVmZ2hpamtsbW5v"), pw, "INVALID_INPUT", "参数无效: 解密失败：密码错误或数据已损坏"},
      {with(env, "ciphertext_b64", "AAAA"), pw, "INVALID_INPUT", "参数无效: 解密失败：密码错误或数据已损坏"},
      {std::string(kForeignEnvelope).insert(1, R"("kdf": "argon2id", )"), pw, "INVALID_INPUT",
       "参数无效: 同步文件格式错误: duplicate field `kdf`"},
      {with(env, "comment", "extra members are fine"), pw, "OK", R"({"hello":"世界"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [code, message] = failure(c.text, c.password);
    EXPECT_EQ(code, c.code);
    // Only the start is compared, since some messages go on with the decoder's or parser's own
    // detail.
    EXPECT_THAT(message, StartsWith(c.message));
    // No message may repeat the password, whose second word this looks for.
    EXPECT_THAT(message, ::testing::Not(HasSubstr("horse")));
  }
}

// Sealing takes the bytes as they are, and the check for UTF-8 comes after decryption. The bytes
// ff and fe never occur in UTF-8, so the right password still ends in a refusal.
TEST(Envelope, PlaintextThatIsNotUtf8IsRefused) {
  auto sealed = db::encrypt_sync_envelope(std::string("\xff\xfe", 2), "pw").value();
  auto [code, message] = failure(sealed, std::string("pw"));
  EXPECT_EQ(code, "INVALID_INPUT");
  EXPECT_THAT(message, StartsWith("参数无效: 明文不是合法 UTF-8: "));
}

TEST(SyncEnvelopeReading, GivesTheSealedPartsWithoutOpeningThem) {
  auto r = db::read_sync_envelope(kForeignEnvelope);
  ASSERT_TRUE(r.ok());
  // The length is given because the first byte is zero; without it the string would end there and
  // be empty.
  EXPECT_EQ(r->salt, std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16));
  EXPECT_EQ(r->nonce, "defghijklmno");
  EXPECT_EQ(r->ciphertext.size(), 34u);  // the 18 text bytes and the 16-byte tag
  // "ZGVm" decodes to 3 bytes where a nonce needs 12. The last text is an object never closed:
  // decrypt_sync_envelope hands text that doesn't parse back unchanged, but this reader has to
  // refuse it.
  for (const auto& bad : {with(kForeignEnvelope, "nonce_b64", "ZGVm"), without(kForeignEnvelope, "kdf"),
                          with(kForeignEnvelope, "version", 2), std::string("{\"brinvel_encrypted\": true")}) {
    auto refused = db::read_sync_envelope(bad);
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error().code, "INVALID_INPUT") << bad;
  }
}

}  // namespace
}  // namespace brinvel::dbtest
