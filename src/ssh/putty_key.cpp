#include "ssh/putty_key.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>

#include "base/argon2_lazy.h"
#include "base/casefold.h"
#include "base/encoding.h"
#include "base/hash.h"
#include "base/text.h"
#include "ssh/connect_cancel.h"

namespace brinvel::ssh {

namespace {

constexpr const char* kDamaged = "PuTTY 私钥文件已损坏";
// A key fits in a few hundred lines.
constexpr long kMaxLines = 1000;

// The SSH wire form: uint32 lengths before strings.
std::string wire_string(std::string_view s) {
  std::string out(4, '\0');
  const auto n = static_cast<std::uint32_t>(s.size());
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  return out.append(s);
}

struct Reader {
  std::string_view rest;
  // The next string, or none when the blob ends early.
  std::optional<std::string_view> string() {
    if (rest.size() < 4) return std::nullopt;
    const auto* b = reinterpret_cast<const unsigned char*>(rest.data());
    const std::uint32_t n = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
    if (rest.size() - 4 < n) return std::nullopt;
    auto s = rest.substr(4, n);
    rest.remove_prefix(4 + n);
    return s;
  }
};

struct PpkFile {
  int version = 0;
  std::string algorithm, encryption, comment, public_blob, private_blob, mac;
  std::map<std::string, std::string> fields;
};

Result<long> count_of(const std::string& v) {
  try {
    std::size_t used = 0;
    long n = std::stol(v, &used);
    if (used == v.size() && n >= 0 && n <= kMaxLines) return n;
  } catch (...) {
  }
  return err(std::string(kDamaged));
}

// The file's lines without their line ends (LF or CRLF).
std::vector<std::string> ppk_lines(const std::string& content) {
  std::vector<std::string> lines;
  for (auto l : text::split(content, '\n')) {
    std::string line(l);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

constexpr std::string_view kHeader = "PuTTY-User-Key-File-";

// A PuTTY file's first line that is not blank is its header.
bool starts_with_header(const std::vector<std::string>& lines) {
  for (const auto& line : lines)
    if (!line.empty()) return text::starts_with(line, kHeader);
  return false;
}

Result<PpkFile> parse_ppk(const std::string& content) {
  PpkFile f;
  const auto lines = ppk_lines(content);
  // What the detection takes for a PuTTY file is what is read as one.
  if (!starts_with_header(lines)) return err(std::string(kDamaged));
  std::size_t at = 0;
  auto blob = [&](long count) -> Result<std::string> {
    std::string b64;
    for (long i = 0; i < count; ++i, ++at) {
      if (at >= lines.size()) return err(std::string(kDamaged));
      b64 += lines[at];
    }
    auto bytes = encoding::base64_decode(b64);
    if (!bytes.ok()) return err(std::string(kDamaged));
    return *bytes;
  };
  while (at < lines.size()) {
    const std::string& line = lines[at++];
    if (line.empty()) continue;
    const auto colon = line.find(": ");
    if (colon == std::string::npos) return err(std::string(kDamaged));
    const std::string key = line.substr(0, colon), value = line.substr(colon + 2);
    if (text::starts_with(key, kHeader)) {
      const std::string v = key.substr(20);
      if (v != "2" && v != "3") return err("不支持的 PuTTY 私钥格式版本: " + v);
      f.version = v[0] - '0';
      f.algorithm = value;
    } else if (key == "Public-Lines") {
      TRY_ASSIGN(auto n, count_of(value));
      TRY_ASSIGN(f.public_blob, blob(n));
    } else if (key == "Private-Lines") {
      TRY_ASSIGN(auto n, count_of(value));
      TRY_ASSIGN(f.private_blob, blob(n));
    } else {
      f.fields[key] = value;
    }
  }
  if (f.version == 0 || f.public_blob.empty() || f.private_blob.empty()) return err(std::string(kDamaged));
  f.encryption = f.fields["Encryption"];
  f.comment = f.fields["Comment"];
  f.mac = text::fold_ascii(f.fields["Private-MAC"]);
  if (f.encryption != "none" && f.encryption != "aes256-cbc")
    return err("不支持的 PuTTY 私钥加密方式: " + f.encryption);
  return f;
}

std::optional<std::string> hex_bytes(const std::string& hex) {
  if (hex.size() % 2) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::string sha1(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

std::string hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // An empty key still needs a valid pointer.
  static const char none = 0;
  HMAC(md, key.empty() ? &none : key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

Result<std::string> aes256_cbc_decrypt(std::string_view key, std::string_view iv, std::string_view data) {
  if (data.size() % 16) return err(std::string(kDamaged));
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(data.size() + 16, '\0');
  int n = 0, tail = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) != 1)
    return err(std::string(kDamaged));
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

struct Keys {
  std::string cipher, iv, mac;
};

Result<std::uint32_t> argon_param(const PpkFile& f, const char* name, std::uint32_t max, const char* unit) {
  auto it = f.fields.find(name);
  if (it == f.fields.end()) return err(std::string(kDamaged));
  try {
    std::size_t used = 0;
    const unsigned long v = std::stoul(it->second, &used);
    if (used == it->second.size() && v >= 1 && v <= max) return static_cast<std::uint32_t>(v);
    if (used == it->second.size() && v > max)
      return err("PuTTY 私钥的 Argon2 参数超出上限: " + std::string(name) + " = " + it->second + "（上限 " +
                 std::to_string(max) + unit + "），派生会占用过多内存或时间；请用 PuTTY 的密钥工具以默认参数重新保存此私钥");
  } catch (...) {
  }
  return err("不支持的 PuTTY 私钥 Argon2 参数: " + std::string(name) + " = " + it->second);
}

struct ArgonJob {
  const argon2_lazy::Api* api;
  argon2_type type;
  std::uint32_t memory, passes, lanes;
  const std::string& pass;
  const std::string& salt;
};

// Argon2 in a child process: the library offers no way to stop a derivation,
// and a thread left running after the time limit would keep its memory and
// cores until it ends. A child killed at the limit or on cancel gives all it
// took back at once. The child only derives and writes the 80 bytes.
Result<std::string> derive_in_child(const ArgonJob& job, const DerivationLimit& limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return err(std::string("PuTTY 私钥的 Argon2 派生无法启动: ") + AppError::io_message(std::error_code(errno, std::generic_category())));
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return err(std::string("PuTTY 私钥的 Argon2 派生无法启动: ") + AppError::io_message(std::error_code(e, std::generic_category())));
  }
  if (pid == 0) {
    ::close(fds[0]);
    char out[80];
    int rc = job.api->hash(job.passes, job.memory, job.lanes, job.pass.data(), job.pass.size(), job.salt.data(),
                           job.salt.size(), out, sizeof out, nullptr, 0, job.type, ARGON2_VERSION_13);
    std::size_t sent = 0;
    while (rc == ARGON2_OK && sent < sizeof out) {
      ssize_t n = ::write(fds[1], out + sent, sizeof out - sent);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    OPENSSL_cleanse(out, sizeof out);
    ::_exit(sent == sizeof out ? 0 : 1);
  }
  ::close(fds[1]);
  const auto deadline = std::chrono::steady_clock::now() + limit.limit;
  std::string out;
  std::optional<AppError> stopped;
  char buf[80];
  while (out.size() < sizeof buf) {
    if (limit.cancelled && limit.cancelled()) {
      stopped = connect_cancelled();
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit.limit).count();
      stopped = AppError("PuTTY 私钥的口令派生（Argon2）超过连接时限 " + std::to_string(std::max<long long>(1, secs)) +
                "s，已中止；请用 PuTTY 的密钥工具以较小的 Argon2 参数重新保存此私钥");
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    ssize_t n = ::read(fds[0], buf, sizeof buf - out.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the child ended without a whole answer
    out.append(buf, static_cast<std::size_t>(n));
  }
  OPENSSL_cleanse(buf, sizeof buf);
  ::close(fds[0]);
  if (stopped) ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (stopped) {
    OPENSSL_cleanse(out.data(), out.size());
    return *stopped;
  }
  if (out.size() != sizeof buf) return err(std::string("PuTTY 私钥的 Argon2 派生失败"));
  return out;
}

Result<Keys> derive_keys(const PpkFile& f, const std::string& pass, const DerivationLimit& limit) {
  const bool encrypted = f.encryption != "none";
  if (f.version == 2) {
    Keys k;
    if (encrypted) {
      k.cipher = (sha1(std::string("\0\0\0\0", 4) + pass) + sha1(std::string("\0\0\0\1", 4) + pass)).substr(0, 32);
      k.iv = std::string(16, '\0');
    }
    k.mac = sha1("putty-private-key-file-mac-key" + (encrypted ? pass : std::string()));
    return k;
  }
  if (!encrypted) return Keys{};
  const auto& kind = f.fields.count("Key-Derivation") ? f.fields.at("Key-Derivation") : std::string();
  argon2_type type;
  if (kind == "Argon2id") type = Argon2_id;
  else if (kind == "Argon2i") type = Argon2_i;
  else if (kind == "Argon2d") type = Argon2_d;
  else return err("不支持的 PuTTY 私钥密钥派生方式: " + kind);
  TRY_ASSIGN(auto memory, argon_param(f, "Argon2-Memory", kMaxArgonMemoryKiB, " KiB"));
  TRY_ASSIGN(auto passes, argon_param(f, "Argon2-Passes", kMaxArgonPasses, ""));
  TRY_ASSIGN(auto lanes, argon_param(f, "Argon2-Parallelism", kMaxArgonLanes, ""));
  auto salt_it = f.fields.find("Argon2-Salt");
  auto salt = salt_it == f.fields.end() ? std::nullopt : hex_bytes(salt_it->second);
  if (!salt) return err(std::string(kDamaged));
  std::optional<FailureText> why;
  const auto* argon2 = argon2_lazy::api(&why);
  if (!argon2) return err(*why);
  TRY_ASSIGN(auto out, derive_in_child(ArgonJob{argon2, type, memory, passes, lanes, pass, *salt}, limit));
  Keys keys{out.substr(0, 32), out.substr(32, 16), out.substr(48, 32)};
  OPENSSL_cleanse(out.data(), out.size());
  return keys;
}

// The private section of an OpenSSH key for the PuTTY blobs.
Result<std::string> openssh_private_fields(const std::string& algorithm, const std::string& pub,
                                           const std::string& priv) {
  Reader p{pub}, q{priv};
  auto alg = p.string();
  if (!alg || *alg != algorithm) return err(std::string(kDamaged));
  std::string fields = wire_string(algorithm);
  if (algorithm == "ssh-ed25519") {
    auto point = p.string();
    auto secret = q.string();
    if (!point || !secret || point->size() != 32 || secret->size() != 32) return err(std::string(kDamaged));
    fields += wire_string(*point) + wire_string(std::string(*secret) + std::string(*point));
  } else if (algorithm == "ssh-rsa") {
    auto e = p.string(), n = p.string();
    auto d = q.string(), pp = q.string(), qq = q.string(), iqmp = q.string();
    if (!e || !n || !d || !pp || !qq || !iqmp) return err(std::string(kDamaged));
    fields += wire_string(*n) + wire_string(*e) + wire_string(*d) + wire_string(*iqmp) + wire_string(*pp) +
              wire_string(*qq);
  } else if (text::starts_with(algorithm, "ecdsa-sha2-")) {
    auto curve = p.string(), point = p.string();
    auto d = q.string();
    if (!curve || !point || !d) return err(std::string(kDamaged));
    fields += wire_string(*curve) + wire_string(*point) + wire_string(*d);
  } else {
    return err("不支持的 PuTTY 私钥类型: " + algorithm);
  }
  return fields;
}

std::string armored(const std::string& bytes) {
  const std::string b64 = encoding::base64_encode(bytes);
  std::string out = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 70) out += b64.substr(i, 70) + "\n";
  return out + "-----END OPENSSH PRIVATE KEY-----\n";
}

}  // namespace

bool is_putty_key(const std::string& content) { return starts_with_header(ppk_lines(content)); }

Result<std::string> putty_key_to_openssh(const std::string& content, const std::optional<std::string>& passphrase,
                                         const DerivationLimit& limit) {
  TRY_ASSIGN(auto f, parse_ppk(content));
  const bool encrypted = f.encryption != "none";
  if (encrypted && (!passphrase || passphrase->empty())) return err(std::string("PuTTY 私钥已加密，需要口令"));
  const std::string pass = encrypted ? *passphrase : std::string();
  TRY_ASSIGN(auto keys, derive_keys(f, pass, limit));
  std::string priv = f.private_blob;
  if (encrypted) {
    TRY_ASSIGN(priv, aes256_cbc_decrypt(keys.cipher, keys.iv, f.private_blob));
  }
  const std::string signed_data = wire_string(f.algorithm) + wire_string(f.encryption) + wire_string(f.comment) +
                                  wire_string(f.public_blob) + wire_string(priv);
  const std::string mac = hmac(f.version == 2 ? EVP_sha1() : EVP_sha256(), keys.mac, signed_data);
  if (!hash::constant_time_equal(encoding::hex_encode(mac), f.mac))
    return err(std::string(encrypted ? "PuTTY 私钥的口令错误或文件已损坏（MAC 校验失败）"
                                     : "PuTTY 私钥文件已损坏（MAC 校验失败）"));
  TRY_ASSIGN(auto fields, openssh_private_fields(f.algorithm, f.public_blob, priv));
  // The OpenSSH container, unencrypted: a random check word twice, the key,
  // its comment, and padding to the cipher block of "none".
  unsigned char check[4];
  RAND_bytes(check, sizeof check);
  std::string section(reinterpret_cast<char*>(check), 4);
  section += section;
  section += fields + wire_string(f.comment);
  for (char pad = 1; section.size() % 8; ++pad) section.push_back(pad);
  std::string body("openssh-key-v1", 15);
  body += wire_string("none") + wire_string("none") + wire_string("") + std::string("\0\0\0\1", 4) +
          wire_string(f.public_blob) + wire_string(section);
  return armored(body);
}

}  // namespace brinvel::ssh
