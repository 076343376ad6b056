/*
 * Keeps one encrypted file of account logins that several processes share, and a lock file that
 * lets one of them write at a time. The directory and writer label are process-wide state behind a
 * mutex. A writer first acquires a VaultLock, blocking or on the worker pool, then passes it to
 * save_vault_file, which reads the vault again, changes one entry and replaces the file. Reading
 * goes from bytes to decrypted text to strictly checked JSON and takes no lock. The functions at
 * the end take an expiry number out of a stored login.
 */
#include "database/vault.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/text.h"
#include "base/time_text.h"
#include "database/json_strict.h"
#include "database/secrets.h"

namespace brinvel::db {
namespace {

namespace stdfs = std::filesystem;

struct VaultConfig {
  std::mutex mu;
  // Empty means the vault is not set up. Both this and `label` are read and written under `mu`.
  std::optional<stdfs::path> dir;
  std::string label;
};
VaultConfig& config() {
  static VaultConfig c;
  return c;
}

std::string vault_errno_text(int e) { return AppError::io_message(std::error_code(e, std::generic_category())); }

std::string current_label() {
  std::lock_guard lk(config().mu);
  return config().label;
}

// ---- the lock ---------------------------------------------------------------------

enum class Attempt { Taken, Busy, Failed };

struct AttemptResult {
  Attempt kind;
  VaultLock lock;
  std::optional<AppError> error;
};

}  // namespace

// Gives try_lock_once access to the private constructor. It stands outside the unnamed namespace
// because the friend declaration names this very type; inside, it would be a different one.
struct VaultLockFactory {
  static VaultLock make(int fd, std::filesystem::path path) { return VaultLock(fd, std::move(path)); }
};

VaultLock::VaultLock(VaultLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}

VaultLock& VaultLock::operator=(VaultLock&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

VaultLock::~VaultLock() { release(); }

void VaultLock::release() {
  if (fd_ < 0) return;
  // Remove the name while still holding the lock; a waiter that locked the
  // old file notices the name is gone and tries again.
  ::unlink(path_.c_str());
  ::close(fd_);
  // Makes a second release do nothing; otherwise the destructor would remove a successor's lock
  // file and close a descriptor number that may be in use again.
  fd_ = -1;
}

namespace {

// One attempt at the lock.
AttemptResult try_lock_once(const stdfs::path& path) {
  // O_CLOEXEC matters to the lock: flock belongs to the open file, so a child program that
  // inherited the descriptor could keep it locked. O_NOFOLLOW makes a symbolic link at this name
  // an error.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return {Attempt::Failed, {}, AppError::other("获取共享库写锁失败: " + vault_errno_text(errno))};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK || e == EINTR) return {Attempt::Busy, {}, std::nullopt};
    return {Attempt::Failed, {}, AppError::other("获取共享库写锁失败: " + vault_errno_text(e))};
  }
  // A lock counts only if the name still leads to the locked file. Say B opens inode 10 while A
  // holds it; A removes the name and closes, and C creates and locks inode 11. B's flock on 10 now
  // succeeds, but the name gives 11, so B reports Busy instead of writing beside C.
  struct stat held {}, named {};
  if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
      held.st_dev != named.st_dev) {
    // We locked a file its holder has just removed: start again on the new name.
    ::close(fd);
    return {Attempt::Busy, {}, std::nullopt};
  }
  if (held.st_size > 0) {
    // Its writer left the file behind without holding it any more: it died.
    log::warn(kVaultTarget, "[凭据共享库] 接管陈旧写锁（持有者疑似已退出）");
  }
  std::string owner = current_label() + " pid=" + std::to_string(::getpid()) + "\n";
  // Exclusion rests on flock alone, so a failed write of the owner text does not fail the attempt.
  // The text makes the size non-zero, which is how a later taker recognises a file left behind.
  // Truncating first keeps the end of a longer old text from remaining.
  if (::ftruncate(fd, 0) == 0) {
    ssize_t n = ::pwrite(fd, owner.data(), owner.size(), 0);
    (void)n;
  }
  AttemptResult r{Attempt::Taken, {}, std::nullopt};
  r.lock = VaultLockFactory::make(fd, path);
  return r;
}

}  // namespace

std::string vault_writer_label(std::optional<std::uint32_t> instance) {
  if (!instance) return "prod";
  return "prod/instance-" + std::to_string(*instance);
}

void set_credential_vault_dir(const stdfs::path& dir, const std::string& writer_label) {
  std::lock_guard lk(config().mu);
  if (config().dir) return;
  config().dir = dir;
  config().label = writer_label;
}

std::optional<stdfs::path> credential_vault_dir() {
  std::lock_guard lk(config().mu);
  return config().dir;
}

namespace testing {
// Tests run with several vault directories in one process.
void reset_credential_vault_dir() {
  std::lock_guard lk(config().mu);
  config().dir.reset();
  config().label.clear();
}
}  // namespace testing

Result<VaultLock> acquire_vault_lock(std::chrono::milliseconds wait) {
  auto dir = credential_vault_dir();
  // Without a vault directory the caller gets success with an empty lock, whose held() is false.
  if (!dir) return VaultLock{};
  auto path = *dir / kVaultLockFile;
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto r = try_lock_once(path);
    if (r.kind == Attempt::Taken) return std::move(r.lock);
    if (r.kind == Attempt::Failed) return *r.error;
    // Checked after an attempt, so even a wait of 0 tries once. With 250 ms and the 120 ms pause,
    // attempts fall at about 0, 120, 240 and 360 ms, and the last one reports the timeout.
    if (std::chrono::steady_clock::now() >= deadline)
      return AppError::other("等待共享凭据库写锁超时（另一个实例正在写入）");
    std::this_thread::sleep_for(kVaultLockRetry);
  }
}

void acquire_vault_lock_async(std::function<void(Result<VaultLock>)> done, std::chrono::milliseconds wait) {
  auto dir = credential_vault_dir();
  if (!dir) {
    // Here `done` runs at once on the calling thread, unlike the other outcomes, which come from
    // the worker pool.
    done(VaultLock{});
    return;
  }
  struct State {
    stdfs::path path;
    std::chrono::steady_clock::time_point deadline;
    std::function<void(Result<VaultLock>)> done;
    boost::asio::steady_timer timer;
    State(boost::asio::any_io_executor ex) : timer(ex) {}
  };
  auto st = std::make_shared<State>(Runtime::global().workers().get_executor());
  st->path = *dir / kVaultLockFile;
  st->deadline = std::chrono::steady_clock::now() + wait;
  st->done = std::move(done);
  // The function holds itself only weakly, since a strong pointer would form a cycle and never be
  // freed. Waiting on a timer instead of sleeping leaves the worker thread free between attempts.
  auto attempt = std::make_shared<std::function<void()>>();
  *attempt = [st, weak = std::weak_ptr<std::function<void()>>(attempt)]() {
    auto r = try_lock_once(st->path);
    if (r.kind == Attempt::Taken) return st->done(std::move(r.lock));
    if (r.kind == Attempt::Failed) return st->done(*r.error);
    if (std::chrono::steady_clock::now() >= st->deadline)
      return st->done(AppError::other("等待共享凭据库写锁超时（另一个实例正在写入）"));
    auto next = weak.lock();
    if (!next) return;
    st->timer.expires_after(kVaultLockRetry);
    // The timer's handler keeps the attempt alive while it waits.
    st->timer.async_wait([next](const boost::system::error_code&) { (*next)(); });
  };
  boost::asio::post(Runtime::global().workers(), [attempt] { (*attempt)(); });
}

// ---- the vault file -----------------------------------------------------------------

namespace {

// Empty `accounts` with `unreadable` false means that no vault was found; save_vault_file depends
// on the difference to decide whether an old file must be moved away first.
struct Loaded {
  VaultAccounts accounts;
  // The file exists but could not be read, opened or parsed.
  bool unreadable = false;
};

}  // namespace

Result<VaultAccounts> parse_vault_json(std::string_view plaintext) {
  auto parsed = parse_json_unique_keys(plaintext);
  if (!parsed.ok()) return err(parsed.error());
  const Json& j = *parsed;
  if (!j.is_object()) return err("invalid type: expected struct VaultFile");
  if (auto v = j.find("v"); v != j.end()) {
    auto n = decode<std::uint32_t>(*v);
    if (!n.ok()) return err(n.error());
  }
  VaultAccounts out;
  auto acc = j.find("accounts");
  if (acc == j.end() || acc->is_null()) return out;
  if (!acc->is_object()) return err("invalid type: expected a map for field `accounts`");
  for (auto it = acc->begin(); it != acc->end(); ++it) {
    const Json& e = it.value();
    if (!e.is_object()) return err("invalid type: expected struct VaultEntry");
    VaultEntry entry;
    auto c = e.find("credentials");
    if (c == e.end()) return err("missing field `credentials`");
    if (!c->is_string()) return err("invalid type: expected a string for field `credentials`");
    entry.credentials = c->get<std::string>();
    if (auto m = e.find("email"); m != e.end() && !m->is_null()) {
      if (!m->is_string()) return err("invalid type: expected a string for field `email`");
      entry.email = m->get<std::string>();
    }
    // These two may be absent and then stay empty, but null is an error here, unlike for `email`.
    for (auto [name, field] : {std::pair{"updated_at", &entry.updated_at}, std::pair{"updated_by", &entry.updated_by}}) {
      if (auto m = e.find(name); m != e.end()) {
        if (!m->is_string()) return err(std::string("invalid type: expected a string for field `") + name + "`");
        *field = m->get<std::string>();
      }
    }
    out.emplace(it.key(), std::move(entry));
  }
  return out;
}

namespace {

Loaded load_detailed() {
  auto dir = credential_vault_dir();
  if (!dir) return {};
  auto path = *dir / kVaultFile;
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link counts as an existing vault that
  // cannot be read, not as a missing one.
  if (!stdfs::exists(stdfs::symlink_status(path, ec))) return {};
  auto content = fs::read_file(path);
  if (!content.ok() || !text::is_valid_utf8(*content)) return {{}, true};
  auto plain = decrypt_with_key_at(text::trim(*content), *dir);
  if (!plain.ok()) {
    log::warn(kVaultTarget, "[凭据共享库] 解密失败，本次按空库处理（不会改动文件）: " + plain.error().text());
    return {{}, true};
  }
  auto accounts = parse_vault_json(*plain);
  if (!accounts.ok()) {
    log::warn(kVaultTarget, "[凭据共享库] 内容不是合法 JSON，按空库处理: " + accounts.error().text());
    return {{}, true};
  }
  return {std::move(*accounts), false};
}

std::string stamp_for_name() {
  time_t now = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// Moves an unreadable vault out of the way under a time-stamped name.
Status<> set_aside(const stdfs::path& dir) {
  auto from = dir / kVaultFile;
  auto base = std::string(kVaultFile) + ".unreadable-" + stamp_for_name();
  auto to = dir / base;
  // rename would silently replace an existing target, and the stamp has a resolution of one
  // second, so a second file in the same second gets "-1" and the next "-2".
  for (int n = 1; stdfs::exists(stdfs::symlink_status(to)); ++n) to = dir / (base + "-" + std::to_string(n));
  if (::rename(from.c_str(), to.c_str()) != 0)
    return AppError::other("搁置无法读取的共享库失败: " + vault_errno_text(errno));
  log::warn(kVaultTarget, "[凭据共享库] 无法读取的共享库已另存为 " + to.string() + "，新库只写入本次的账号");
  return ok_unit();
}

}  // namespace

VaultAccounts load_vault_file() { return load_detailed().accounts; }

Status<> save_vault_file(const VaultLock& held, const std::string& account_key, const std::string& credentials,
                         const std::optional<std::string>& email) {
  auto dir = credential_vault_dir();
  if (!dir) return AppError::other("凭据共享库未初始化");
  if (!held.held()) return AppError::other("未持有共享库写锁");
  auto loaded = load_detailed();
  if (loaded.unreadable) {
    // If the move fails, the function returns here, before anything is written over the unreadable
    // file.
    TRY(set_aside(*dir));
  }

  VaultEntry entry{credentials, email, time_text::rfc3339_local_now(), current_label()};
  // Replaces the entry as a whole: a call without an email erases the one stored before.
  loaded.accounts[account_key] = std::move(entry);

  std::string json;
  try {
    Json accounts = Json::object();
    for (const auto& [k, e] : loaded.accounts) {
      Json je = Json::object();
      je["credentials"] = e.credentials;
      je["email"] = e.email ? Json(*e.email) : Json(nullptr);
      je["updated_at"] = e.updated_at;
      je["updated_by"] = e.updated_by;
      accounts[k] = std::move(je);
    }
    Json file = Json::object();
    file["v"] = 1;
    file["accounts"] = std::move(accounts);
    // The strict handler throws on text that is not valid UTF-8; the catch turns that into an
    // error before the key is loaded or the new vault written.
    json = file.dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return AppError::other(std::string("序列化共享库失败: ") + e.what());
  }

  TRY_ASSIGN(MasterKey key, load_or_create_master_key(*dir / kSecretKeyFile));
  TRY_ASSIGN(std::string sealed, encrypt_field_value(json, key));
  fs::AtomicWriteOptions options;
  options.new_file_mode = 0600;
  auto w = fs::write_file_atomic(*dir / kVaultFile, sealed, options);
  if (!w.ok()) {
    const AppError& e = w.error();
    if (e.kind() == AppError::Kind::ReplaceFailed) return AppError::other("提交共享库失败: " + e.message());
    if (e.kind() == AppError::Kind::WriteFailed) return AppError::other("写共享库临时文件失败: " + e.message());
    return AppError::other("写共享库临时文件失败: " + e.text());
  }
  return ok_unit();
}

// ---- expiry readers -----------------------------------------------------------------

namespace {

std::optional<std::int64_t> as_i64(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

// Any shape other than an object with an integer at claudeAiOauth.expiresAt gives no value rather
// than an error. The number is returned as stored, with no change of unit.
std::optional<std::int64_t> claude_oauth_summary(const std::string& credentials) {
  if (text::trim(credentials).empty()) return std::nullopt;
  auto j = parse_json(credentials);
  if (!j.ok() || !j->is_object()) return std::nullopt;
  auto o = j->find("claudeAiOauth");
  if (o == j->end() || !o->is_object()) return std::nullopt;
  auto e = o->find("expiresAt");
  if (e == o->end()) return std::nullopt;
  return as_i64(*e);
}

std::optional<std::int64_t> codex_token_summary(const std::string& credentials) {
  if (text::trim(credentials).empty()) return std::nullopt;
  auto j = parse_json(credentials);
  if (!j.ok() || !j->is_object()) return std::nullopt;
  auto tokens = j->find("tokens");
  if (tokens == j->end() || !tokens->is_object()) return std::nullopt;
  auto id = tokens->find("id_token");
  if (id == tokens->end() || !id->is_string()) return std::nullopt;
  // A JWT is header.payload.signature: "aa.bb.cc" splits into three parts and "bb" is decoded for
  // its claims. Text without a dot gives one part and ends here.
  auto parts = text::split(id->get_ref<const std::string&>(), '.');
  if (parts.size() < 2) return std::nullopt;
  auto payload = encoding::base64url_decode(parts[1]);
  if (!payload) return std::nullopt;
  auto claims = parse_json(*payload);
  if (!claims.ok() || !claims->is_object()) return std::nullopt;
  auto exp = claims->find("exp");
  if (exp == claims->end()) return std::nullopt;
  return as_i64(*exp);
}

std::optional<std::int64_t> no_token_summary(const std::string&) { return std::nullopt; }

}  // namespace brinvel::db
