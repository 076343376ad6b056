/*
 * Seals a text under a password into a JSON record and opens it again. Sealing draws a fresh salt
 * and nonce, stretches the password into a 32-byte key and stores salt, nonce and ciphertext in
 * base64. Opening lets text without the marker through, then checks the record, derives the key
 * again from the stored salt and decrypts. Both directions share derive_key, so its cost settings
 * belong to the format although the record does not carry them.
 */
#include "database/envelope.h"

#include <openssl/crypto.h>

#include <array>

#include "base/argon2_lazy.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "database/json_strict.h"
#include "database/secrets.h"

namespace brinvel::db {
namespace {

// Changing any of these three gives another key for the same password and salt, so existing
// version 1 envelopes would no longer open. Memory is counted in KiB: 19456 / 1024 = 19 MiB.
constexpr std::uint32_t kArgonMemoryKib = 19456;
constexpr std::uint32_t kArgonPasses = 2;
constexpr std::uint32_t kArgonLanes = 1;
// Applies to sealing only; opening uses the salt at whatever length the record holds.
constexpr size_t kSaltLen = 16;

// Wiped on destruction through OPENSSL_cleanse, since a plain memset of dying memory may be
// optimised away. A copy wipes its own bytes.
struct DerivedKey {
  std::array<unsigned char, 32> bytes{};
  ~DerivedKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

Result<DerivedKey> derive_key(std::string_view password, const std::string& salt) {
  std::optional<FailureText> why;
  const auto* argon2 = argon2_lazy::api(&why);
  if (!argon2) return err(*why);
  DerivedKey key;
  int rc = argon2->hash(kArgonPasses, kArgonMemoryKib, kArgonLanes, password.data(), password.size(), salt.data(),
                        salt.size(), key.bytes.data(), key.bytes.size(), nullptr, 0, Argon2_id, ARGON2_VERSION_13);
  if (rc != ARGON2_OK) return err(std::string(argon2->error_message(rc)));
  return key;
}

CommandError invalid(AppError::Words text) { return AppError::invalid_input(std::move(text)).to_command_error(); }

}  // namespace

bool is_sync_envelope(std::string_view text) {
  // Only the marker itself must be unique here; a record with another member
  // given twice is still recognised, and then refused by the opening.
  int depth = 0;
  // Counted while parsing, because the finished object keeps one member per name. At depth 1 only:
  // {"a":{"brinvel_encrypted":true}} counts 0.
  int markers = 0;
  auto cb = [&](int, Json::parse_event_t ev, Json& parsed) {
    if (ev == Json::parse_event_t::object_start) ++depth;
    else if (ev == Json::parse_event_t::object_end) --depth;
    else if (ev == Json::parse_event_t::key && depth == 1 && parsed == "brinvel_encrypted") ++markers;
    return true;
  };
  try {
    Json j = Json::parse(text.begin(), text.end(), cb, true, false);
    // Arrays do not raise the depth, so [{"brinvel_encrypted":true}] also counts one marker and is
    // turned away here by its type.
    if (!j.is_object() || markers != 1) return false;
    auto it = j.find("brinvel_encrypted");
    return it != j.end() && it->is_boolean() && it->get<bool>();
  } catch (const std::exception&) {
    return false;
  }
}

Result<std::string> encrypt_sync_envelope(std::string_view plaintext, std::string_view password) {
  if (password.empty()) return AppError::invalid_input("同步密码不能为空");
  std::string salt(kSaltLen, '\0');
  std::array<unsigned char, kNonceLen> nonce{};
  TRY(random_bytes(reinterpret_cast<unsigned char*>(salt.data()), salt.size()));
  TRY(random_bytes(nonce.data(), nonce.size()));
  auto key = derive_key(password, salt);
  if (!key.ok()) return AppError::other("密钥派生失败: " + key.error().text());
  auto ct = aes_gcm_seal(key->bytes.data(), nonce.data(), plaintext);
  if (!ct.ok()) return AppError::other("加密失败: " + ct.error().text());
  Json j = Json::object();
  j["brinvel_encrypted"] = true;
  j["version"] = 1;
  j["algorithm"] = "aes-256-gcm";
  j["kdf"] = "argon2id";
  j["salt_b64"] = encoding::base64_encode(salt);
  j["nonce_b64"] = encoding::base64_encode(std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()));
  j["ciphertext_b64"] = encoding::base64_encode(*ct);
  return j.dump(2);
}

Result<SealedEnvelope, CommandError> read_sync_envelope(std::string_view text) {
  // Stricter than the recognition above: a name given twice in any object, nested ones included,
  // is refused.
  auto parsed = parse_json_unique_keys(text);
  if (!parsed.ok()) return invalid("同步文件格式错误: " + parsed.error().text());
  const Json& j = *parsed;
  // Every member present with its JSON type, in the table's order.
  auto member = [&](const char* name) -> const Json* {
    auto it = j.find(name);
    return it == j.end() ? nullptr : &*it;
  };
  struct Want {
    const char* name;
    const char* type;
  };
  for (auto w : {Want{"brinvel_encrypted", "a boolean"}, Want{"version", "u32"}, Want{"algorithm", "a string"},
                 Want{"kdf", "a string"}, Want{"salt_b64", "a string"}, Want{"nonce_b64", "a string"},
                 Want{"ciphertext_b64", "a string"}}) {
    const Json* v = member(w.name);
    if (!v) return invalid(std::string("同步文件格式错误: missing field `") + w.name + "`");
    std::optional<FailureText> problem;
    // Decoded rather than only type-checked, so a number outside the u32 range fails here and the
    // later get cannot narrow it.
    if (std::string_view(w.name) == "version") {
      auto n = decode<std::uint32_t>(*v);
      if (!n.ok()) problem = n.error().text();
    } else if (std::string_view(w.type) == "a boolean" ? !v->is_boolean() : !v->is_string()) {
      problem = "invalid type: " + json_detail::describe(*v) + ", expected " + w.type;
    }
    if (problem) return invalid("同步文件格式错误: " + *problem + " for field `" + w.name + "`");
  }
  // The loop has proved presence and type, so these get calls do not throw.
  auto version = j["version"].get<std::uint32_t>();
  if (version != 1) return invalid("不支持的同步格式版本 " + std::to_string(version));
  if (j["algorithm"].get<std::string>() != "aes-256-gcm" || j["kdf"].get<std::string>() != "argon2id")
    return invalid("不支持的加密算法/派生算法");
  auto salt = encoding::base64_decode(j["salt_b64"].get<std::string>());
  if (!salt.ok()) return invalid("salt 解析失败: " + salt.error().text());
  auto nonce = encoding::base64_decode(j["nonce_b64"].get<std::string>());
  if (!nonce.ok()) return invalid("nonce 解析失败: " + nonce.error().text());
  auto ct = encoding::base64_decode(j["ciphertext_b64"].get<std::string>());
  if (!ct.ok()) return invalid("ciphertext 解析失败: " + ct.error().text());
  // The opening passes the nonce as a bare pointer without its length; a shorter one would be read
  // past its end.
  if (nonce->size() != kNonceLen) return invalid("nonce 长度错误");
  return SealedEnvelope{std::move(*salt), std::move(*nonce), std::move(*ct)};
}

Result<std::string, CommandError> decrypt_sync_envelope(std::string_view text,
                                                        const std::optional<std::string>& password) {
  if (!is_sync_envelope(text)) return std::string(text);
  // Asked before the record is checked in full, so a damaged envelope without a password still
  // answers NEED_PASSWORD.
  if (!password || password->empty())
    return CommandError{"NEED_PASSWORD", "该同步文件已加密，请输入同步密码"};
  auto sealed = read_sync_envelope(text);
  if (!sealed.ok()) return sealed.error();
  auto& salt = sealed->salt;
  auto& nonce = sealed->nonce;
  auto& ct = sealed->ciphertext;
  auto key = derive_key(*password, salt);
  if (!key.ok()) return AppError::other("密钥派生失败: " + key.error().text()).to_command_error();
  auto plain = aes_gcm_open(key->bytes.data(), reinterpret_cast<const unsigned char*>(nonce.data()), ct);
  // Authentication fails alike for a wrong password and for altered bytes, so the message names
  // both.
  if (!plain) return invalid("解密失败：密码错误或数据已损坏");
  // Sealing accepts any bytes, so a successful decryption does not yet prove valid text.
  if (!text::is_valid_utf8(*plain)) return invalid("明文不是合法 UTF-8: invalid utf-8 sequence");
  return std::move(*plain);
}

}  // namespace brinvel::db
