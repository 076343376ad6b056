/*
 * Seals text into prefixed base64 strings with AES-256-GCM and opens them again, under a master
 * key kept in its own file. install_master_key loads or creates that file and publishes the key in
 * a process-wide pointer; encrypt_secret and decrypt_secret read the pointer and fail until that
 * has happened. The functions that take a MasterKey argument do not touch the pointer, so they
 * also work with a key from another directory. A sealed value is the prefix followed by base64 of
 * nonce, ciphertext and tag, in that order, and sealing and opening must agree on it.
 */
#include "database/secrets.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"

namespace brinvel::db {
namespace {

constexpr const char* kTarget = "brinvel_lib::services::local_crypto";

std::string errno_text(int e) { return AppError::io_message(std::error_code(e, std::generic_category())); }

// peer's words: the cipher library's own description of its error
std::string openssl_error() {
  // ERR_get_error takes the oldest queued error; the rest are dropped so that a later failure does
  // not report them as its own. The queue is per thread, so call this on the thread that failed.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "cipher error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Null until a key is installed. Readers load it without the mutex, which works because the key is
// fully built before the store and is const afterwards.
std::atomic<const MasterKey*> g_master_key{nullptr};
std::mutex g_master_key_mu;

// write may take fewer bytes than asked, so this goes on from where it stopped. On false, errno
// still holds the reason, and the caller must save it before any other call.
bool write_all(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void fsync_retrying(int fd) {
  while (::fsync(fd) != 0 && errno == EINTR) {
  }
}

}  // namespace

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to
// die.
MasterKey::~MasterKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

Status<> random_bytes(unsigned char* out, size_t n) {
  if (RAND_priv_bytes(out, static_cast<int>(n)) != 1) return AppError::other("随机数生成失败: " + openssl_error());
  return ok_unit();
}

// ---- AES-256-GCM ---------------------------------------------------------------

Result<std::string> aes_gcm_seal(const unsigned char* key, const unsigned char* nonce,
                                 std::string_view plaintext) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return err(openssl_error());
  if (plaintext.size() > (std::size_t{1} << 36)) return err("plaintext too long for AES-GCM");
  // The cipher is chosen first without key or nonce, because the nonce length has to be set before
  // the nonce itself is read.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key, nonce) != 1)
    return err(openssl_error());
  // GCM ciphertext is as long as its plaintext, so the tag starts at plaintext.size(). Empty
  // plaintext skips the loop and yields a tag alone.
  std::string out(plaintext.size() + kTagLen, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  size_t done = 0;
  // EVP lengths are int: feed large texts in pieces.
  while (done < plaintext.size()) {
    // Pieces are at most 1 GiB: a 2.5 GiB text goes in as 1, 1 and 0.5 GiB.
    int chunk = static_cast<int>(std::min<size_t>(plaintext.size() - done, 1u << 30));
    int len = 0;
    if (EVP_EncryptUpdate(ctx.get(), o + done, &len, reinterpret_cast<const unsigned char*>(plaintext.data()) + done,
                          chunk) != 1)
      return err(openssl_error());
    done += static_cast<size_t>(len);
  }
  int fin = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), o + done, &fin) != 1) return err(openssl_error());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen), o + plaintext.size()) != 1)
    return err(openssl_error());
  return out;
}

// Takes ciphertext with its tag at the end and returns nullopt for every failure, without a
// reason. Plaintext is handed out only after the tag has matched.
std::optional<std::string> aes_gcm_open(const unsigned char* key, const unsigned char* nonce,
                                        std::string_view ct) {
  if (ct.size() < kTagLen) return std::nullopt;
  size_t body = ct.size() - kTagLen;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return std::nullopt;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, nonce) != 1)
    return std::nullopt;
  std::string out(body, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const auto* in = reinterpret_cast<const unsigned char*>(ct.data());
  size_t done = 0;
  while (done < body) {
    int chunk = static_cast<int>(std::min<size_t>(body - done, 1u << 30));
    int len = 0;
    if (EVP_DecryptUpdate(ctx.get(), o + done, &len, in + done, chunk) != 1) return std::nullopt;
    done += static_cast<size_t>(len);
  }
  std::array<unsigned char, kTagLen> tag{};
  std::copy(in + body, in + body + kTagLen, tag.begin());
  // The expected tag must be set before the final call, since that is where it is compared.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), tag.data()) != 1)
    return std::nullopt;
  int fin = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), o + done, &fin) != 1) {
    ERR_clear_error();
    // The buffer already holds decrypted but unauthenticated bytes, so it is wiped before it is
    // freed.
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

// ---- Sealed values ---------------------------------------------------------------

Result<std::string> encrypt_field_value_with_nonce(std::string_view plaintext, const MasterKey& key,
                                                   const std::array<unsigned char, kNonceLen>& nonce) {
  // The caller must never repeat a nonce under the same key: with GCM that reveals relations
  // between the plaintexts and makes forged tags possible. encrypt_field_value meets this by
  // drawing a random one for each call.
  auto ct = aes_gcm_seal(key.data(), nonce.data(), plaintext);
  if (!ct.ok()) return AppError::other("加密失败: " + ct.error().text());
  std::string raw(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  raw += *ct;
  return std::string(kSealedPrefix) + encoding::base64_encode(raw);
}

Result<std::string> encrypt_field_value(std::string_view plaintext, const MasterKey& key) {
  std::array<unsigned char, kNonceLen> nonce{};
  TRY(random_bytes(nonce.data(), nonce.size()));
  return encrypt_field_value_with_nonce(plaintext, key, nonce);
}

Result<std::string> decrypt_field_value(std::string_view value, const MasterKey& key) {
  if (!is_encrypted_value(value)) return AppError::invalid_input("不是加密格式的字符串");
  auto raw = encoding::base64_decode(value.substr(kSealedPrefix.size()));
  if (!raw.ok()) return AppError::invalid_input("base64 解析失败: " + raw.error().text());
  // Sealed empty text is exactly nonce plus tag, so that length is accepted. The check also keeps
  // the substr below within range.
  if (raw->size() < kNonceLen + kTagLen) return AppError::invalid_input("密文长度异常");
  const auto* nonce = reinterpret_cast<const unsigned char*>(raw->data());
  auto plain = aes_gcm_open(key.data(), nonce, std::string_view(*raw).substr(kNonceLen));
  // A failed tag cannot tell a wrong key from altered data, hence one message for both.
  if (!plain) return AppError::invalid_input("解密失败：主密钥不匹配或数据已损坏");
  if (!text::is_valid_utf8(*plain)) return AppError::invalid_input("明文不是合法 UTF-8: invalid utf-8 sequence");
  return std::move(*plain);
}

// Looks at the prefix only; whether the rest decodes shows up in decrypt_field_value. substr
// clamps, so text shorter than the prefix simply compares unequal.
bool is_encrypted_value(std::string_view text) { return text.substr(0, kSealedPrefix.size()) == kSealedPrefix; }

bool set_master_key(const MasterKey& key) {
  std::lock_guard lk(g_master_key_mu);
  // The first key wins. The mutex makes check and store one step, so two installers cannot both
  // succeed.
  if (g_master_key.load()) return false;
  g_master_key.store(new MasterKey(key));  // lives as long as the process
  return true;
}

bool master_key_installed() { return g_master_key.load() != nullptr; }

namespace testing {
// Tests run the "no key" and "key" cases in one process.
void clear_master_key() {
  std::lock_guard lk(g_master_key_mu);
  // The old key is not deleted, so a thread that has already loaded the pointer can still use it.
  g_master_key.store(nullptr);
}
}  // namespace testing

Result<std::string> encrypt_secret(std::string_view plaintext) {
  const MasterKey* k = g_master_key.load();
  if (!k) return AppError::other("local_crypto 未初始化");
  return encrypt_field_value(plaintext, *k);
}

Result<std::string> decrypt_secret(std::string_view value) {
  const MasterKey* k = g_master_key.load();
  if (!k) return AppError::other("local_crypto 未初始化");
  return decrypt_field_value(value, *k);
}

Result<std::string> encrypt_secret_or_plain(std::string_view text) {
  // Empty and already sealed text passes through unchanged, even with no key installed, so saving
  // a value twice does not seal it twice. When sealing fails the caller gets the error, not the
  // plaintext.
  if (text.empty() || is_encrypted_value(text)) return std::string(text);
  auto sealed = encrypt_secret(text);
  if (!sealed.ok()) log::warn(kTarget, "凭据加密失败，拒绝以明文保存: " + sealed.error().text());
  return sealed;
}

// ---- Key files ---------------------------------------------------------------------

Result<MasterKey> load_or_create_master_key(const std::filesystem::path& path) {
  // A start killed while it made the key left its temporary, or a second
  // name of the key itself; both carry key bytes and go, and so does the
  // temporary of an older build, which named it its own way.
  fs::clean_leftovers(path, fs::OlderTemporaries::KeyFile);
  std::error_code ec;
  // A link is a name taken: it is read through, never written through.
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return load_master_key(path);
  auto parent = path.parent_path();
  // A bare file name has an empty parent, and there is no directory to make.
  if (!parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return AppError::other("创建主密钥父目录失败: " + AppError::io_message(ec));
  }
  MasterKey key;
  TRY(random_bytes(key.data(), key.size()));

  // The key is complete, private and on disk before its name exists: a
  // process that loses the race to make it reads the winner's whole key.
  auto tmp = fs::temporary_name(path);
  // O_EXCL refuses a name that already exists, so the key never goes into a file someone else
  // made. The fchmod after it sets the exact mode, as the umask can take bits away from the one
  // given here.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return AppError::other("创建主密钥文件失败: " + errno_text(errno));
  ::fchmod(fd, 0600);
  if (!write_all(fd, key.data(), key.size())) {
    // close and unlink may overwrite errno.
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return AppError::other("写入主密钥失败: " + errno_text(e));
  }
  fsync_retrying(fd);
  ::close(fd);
  auto linked = fs::link_into_place(tmp, path);
  if (!linked.ok()) return AppError::other("创建主密钥文件失败: " + linked.error().text());
  // False means another process took the name first. The key made here is dropped, because values
  // sealed with it could not be opened with the one on disk.
  if (!*linked) return load_master_key(path);
  log::info(kTarget, "已生成本地加密主密钥: " + path.string());
  return key;
}

Result<MasterKey> load_master_key(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return AppError::other("无法打开主密钥文件: " + errno_text(errno));
  std::string data;
  unsigned char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return AppError::other("主密钥文件读取失败: " + errno_text(e));
    }
    if (n == 0) break;
    data.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    // Stopping early still ends in the length error below, which then reports the bytes read so
    // far, not the file's size.
    if (data.size() > 1 << 20) break;  // a key file is 32 bytes; no need to read a huge one whole
  }
  ::close(fd);
  OPENSSL_cleanse(buf, sizeof buf);
  // The length must match exactly: a 32-byte key followed by a newline counts 33 and is refused.
  if (data.size() != kMasterKeyLen) {
    size_t n = data.size();
    OPENSSL_cleanse(data.data(), data.size());
    return AppError::other("主密钥文件长度异常：期望 " + std::to_string(kMasterKeyLen) + " 字节，实际 " +
                           std::to_string(n));
  }
  MasterKey key;
  std::copy(data.begin(), data.end(), key.data());
  OPENSSL_cleanse(data.data(), data.size());
  return key;
}

// Opens a value with the key file in dir, leaving the installed key alone. A missing key file is
// an error here; none is created.
Result<std::string> decrypt_with_key_at(std::string_view value, const std::filesystem::path& dir) {
  TRY_ASSIGN(MasterKey key, load_master_key(dir / kSecretKeyFile));
  return decrypt_field_value(value, key);
}

Status<> install_master_key(const std::filesystem::path& data_dir) {
  auto path = data_dir / kSecretKeyFile;
  auto key = load_or_create_master_key(path);
  if (!key.ok()) return key.error();
  // If a key is already installed it stays in use, and the call still returns success.
  set_master_key(*key);
  return ok_unit();
}

}  // namespace brinvel::db
