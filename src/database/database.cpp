#include "database/database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "base/cpus.h"
#include "base/fs.h"
#include "base/private_files.h"
#include "base/log.h"
#include "database/record_row.h"
#include "database/schema.h"
#include "database/secrets.h"
#include "database/settings.h"

namespace brinvel::db {

LockedConnection::Guard::~Guard() {
  if (!owner_) return;
  // Leaving through an exception: the connection's state is unknown.
  if (std::uncaught_exceptions() > uncaught_) owner_->poisoned_ = true;
}

Result<LockedConnection::Guard> LockedConnection::lock() {
  std::unique_lock<std::mutex> l(mu_);
  if (poisoned_) return AppError::other(kPoisonDescription);
  return Guard(this, std::move(l));
}

std::optional<LockedConnection::Guard> LockedConnection::try_lock() {
  std::unique_lock<std::mutex> l(mu_, std::try_to_lock);
  if (!l.owns_lock() || poisoned_) return std::nullopt;
  return Guard(this, std::move(l));
}

bool LockedConnection::poisoned() const {
  std::lock_guard l(mu_);
  return poisoned_;
}

Result<LockedConnection::Guard> lock_conn(const SharedConnection& conn) {
  auto g = conn->lock();
  if (!g.ok()) return AppError::other("数据库锁已中毒: " + g.error().message());
  return std::move(g).value();
}

Result<LockedConnection::Guard> lock_read_conn(const SharedConnection& read_conn) {
  auto g = read_conn->lock();
  if (!g.ok()) return AppError::other("数据库只读锁已中毒: " + g.error().message());
  return std::move(g).value();
}

ReadPool::ReadPool(std::string path, SharedConnection first, std::size_t max)
    : path_(std::move(path)), max_(std::max<std::size_t>(max, 1)) {
  conns_.push_back(std::move(first));
}

std::size_t ReadPool::size() const {
  std::lock_guard l(mu_);
  return conns_.size();
}

Result<LockedConnection::Guard> ReadPool::lock() {
  SharedConnection wait_on;
  {
    std::lock_guard l(mu_);
    for (const auto& c : conns_)
      if (auto g = c->try_lock()) return std::move(*g);
    if (conns_.size() < max_) {
      if (auto ro = Connection::open(path_, kOpenReadOnly); ro.ok()) {
        (void)ro->busy_timeout(kBusyTimeoutMs);
        conns_.push_back(std::make_shared<LockedConnection>(std::move(ro).value(), true));
        if (auto g = conns_.back()->try_lock()) return std::move(*g);
      }
    }
    wait_on = conns_[next_++ % conns_.size()];
  }
  return lock_read_conn(wait_on);
}

Result<LockedConnection::Guard> lock_reader(const Database& db) {
  if (db.readers) return db.readers->lock();
  return lock_read_conn(db.read_conn);
}

namespace {

// A profile whose key is still stored in the clear.
struct PlainProfileKey {
  std::string id, api_key;
  static constexpr auto fields =
      std::make_tuple(field("id", &PlainProfileKey::id), field("api_key", &PlainProfileKey::api_key));
};

}  // namespace

void seal_plain_api_keys(const SharedConnection& conn) {
  auto run = [&]() -> Status<> {
    TRY_ASSIGN(auto guard, lock_conn(conn));
    std::vector<std::pair<std::string, std::string>> plain;
    {
      TRY_ASSIGN(Statement st, guard->prepare("SELECT id, api_key FROM api_profiles\n"
                                              "WHERE api_key IS NOT NULL AND api_key != '' AND api_key NOT LIKE "
                                              "'enc:v1:%'"));
      TRY_ASSIGN(auto rows, read_records<PlainProfileKey>(st));
      for (auto& row : rows) plain.emplace_back(std::move(row.id), std::move(row.api_key));
    }
    std::size_t count = 0;
    for (const auto& [id, key] : plain) {
      auto sealed = encrypt_secret(key);
      if (!sealed.ok()) {
        log::warn(kDbTarget, "加密档案 " + id + " 的 api_key 失败（保持原值）: " + sealed.error().text());
        continue;
      }
      TRY(guard->execute("UPDATE api_profiles SET api_key = ?1 WHERE id = ?2", *sealed, id));
      ++count;
    }
    if (count > 0) log::info(kDbTarget, "已加密 " + std::to_string(count) + " 条明文 api_key");
    return ok_unit();
  };
  if (auto s = run(); !s.ok()) log::warn(kDbTarget, "api_key 加密迁移失败（不影响启动）: " + s.error().text());
}

namespace {

bool is_busy(const AppError& e) {
  return e.kind() == AppError::Kind::Database && e.code() == kDatabaseBusyCode;
}

// A start-up statement that still meets another process's lock after the
// busy timeout (a journal-mode switch or a snapshot that went stale is not
// waited for by SQLite itself) is tried again, within a bound.
template <class F>
auto while_busy(F&& f) -> decltype(f()) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(3 * kBusyTimeoutMs);
  for (;;) {
    auto r = f();
    if (r.ok() || !is_busy(r.error()) || std::chrono::steady_clock::now() >= deadline) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The file header says write-ahead mode with 2 in both format bytes (18 and
// 19). A file leaves that mode only under an exclusive lock, after a
// checkpoint has written its first page back, so the bytes on disk are the
// mode the file is in.
Result<bool> in_wal_mode(const Connection& c) {
  sqlite3_file* file = nullptr;
  int rc = sqlite3_file_control(c.raw(), "main", SQLITE_FCNTL_FILE_POINTER, &file);
  if (rc != SQLITE_OK) return sqlite_error(c.raw(), rc);
  if (!file || !file->pMethods) return false;
  unsigned char header[20] = {};
  rc = file->pMethods->xRead(file, header, sizeof header, 0);
  // A short read is a new, empty file.
  if (rc == SQLITE_IOERR_SHORT_READ) return false;
  if (rc != SQLITE_OK) return sqlite_error(c.raw(), rc);
  return header[18] == 2 && header[19] == 2;
}

// A name SQLite opens without a file of that name (a memory database, a URI).
bool names_a_file(const std::string& path) {
  return !path.empty() && path != ":memory:" && !path.starts_with("file:");
}

AppError errno_failure(int e) { return AppError::io(std::error_code(e, std::generic_category())); }

// A database file that does not exist yet is built whole under a name of its
// own and linked into place once complete and on disk: the name holds either
// nothing or a database at the current schema, so a start stopped part way
// leaves nothing the next one must repair, and the build needs no flush of
// its own. A file made in place syncs the disk eight times before the start
// can go on (the journal-mode switch through a rollback journal, the log's
// header, the migrations' commit, each with its folder), and under a busy
// disk each sync waited for other programs' writes. Here: the file once and
// its folder once. Linking, unlike renaming, never replaces a file another
// process made meanwhile: that one is used and the build thrown away.
// True when this build is the file now at `path`; false when another
// process's file was there first.
Result<bool> create_whole(const std::string& path) {
  // The file layer's temporary name: its sweep knows a dead start's build and
  // SQLite's files beside it.
  const std::string build = fs::temporary_name(path).string();
  auto discard = [&build] {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((build + suffix).c_str());
  };
  // Made private first: SQLite gives its -wal and -shm files the file's mode.
  int fd = fs::open_private(build, O_RDWR | O_EXCL);
  if (fd < 0) return errno_failure(errno);
  ::close(fd);
  auto built = [&]() -> Status<> {
    TRY_ASSIGN(Connection c, Connection::open(build, kOpenReadWriteCreate));
    // No other process knows this name, and nothing of it counts until it is
    // flushed and linked below: SQLite's own syncs would protect nothing.
    TRY(c.exec("PRAGMA synchronous=OFF"));
    TRY(c.exec("PRAGMA journal_mode=WAL"));
    TRY(apply_schema(c));
    // Everything into the file itself: only the file is linked.
    TRY_ASSIGN(Statement st, c.prepare("PRAGMA wal_checkpoint(TRUNCATE)"));
    TRY_ASSIGN(bool row, st.step());
    if (!row) return AppError::database("the new database's log was not written back");
    TRY_ASSIGN(std::int64_t busy, st.int64(0));
    if (busy != 0) return AppError::database("the new database's log was not written back");
    return ok_unit();
  }();
  if (!built.ok()) {
    discard();
    return built.error();
  }
  if (auto flushed = fs::flush_to_disk(build); !flushed.ok()) {
    discard();
    return flushed.error();
  }
  auto linked = fs::link_into_place(build, path);
  discard();
  return linked;
}

// The file, made whole when missing (true: by this call, so it is at the
// current schema already); made private (0600) when that fails and SQLite
// makes it in place.
bool make_if_missing(const std::string& path) {
  if (!names_a_file(path)) return false;
  std::error_code ec;
  if (std::filesystem::exists(path, ec) || ec) return false;
  auto made = create_whole(path);
  if (made.ok() && *made) return true;
  if (!made.ok()) log::warn(kDbTarget, "整体创建数据库失败，改为就地创建: " + made.error().text());
  // The name is taken but opens nothing (a link to a file not made yet) or
  // the build failed: SQLite would make the file with its own mode, readable
  // by others, so it is made private here first. A file another process
  // linked meanwhile is only opened.
  if (int fd = fs::open_private(path, O_RDWR); fd >= 0) ::close(fd);
  return false;
}

}  // namespace

Result<Database> Database::open_for_call(const std::string& path) {
  std::error_code ec;
  if (names_a_file(path) && std::filesystem::exists(path, ec) && !ec) {
    // A call is a start as well: what a killed one left beside the file goes
    // here too (a missing file's start sweeps in open).
    fs::clean_leftovers(path, fs::OlderTemporaries::DatabaseBuild);
  } else if (names_a_file(path) && !ec) {
    // A first call of a fresh account makes the whole file.
    auto whole = open(path);
    if (!whole.ok()) return whole;
    whole->readers.reset();
    whole->read_conn = whole->conn;
    return whole;
  }
  {
    TRY_ASSIGN(Connection main, Connection::open(path, kOpenReadWriteCreate));
    TRY(main.busy_timeout(kBusyTimeoutMs));
    TRY_ASSIGN(std::int32_t stored, while_busy([&] { return get_user_version(main); }));
    TRY_ASSIGN(bool wal, in_wal_mode(main));
    if (stored == SCHEMA_VERSION && wal) {
      // The log and its index stay beside the file when the call closes it
      // (the log folded back and emptied, as the size limit of 0 asks): the
      // next call finds both instead of making the two files again, and
      // making and removing them cost the file system more than a listing's
      // own reads. The whole program removes them when it closes last.
      int persist = 1;
      sqlite3_file_control(main.raw(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
      TRY(main.exec("PRAGMA journal_size_limit=0"));
      Database db;
      db.conn = std::make_shared<LockedConnection>(std::move(main), false);
      db.read_conn = db.conn;
      return db;
    }
  }
  auto whole = open(path);
  if (!whole.ok()) return whole;
  // The call needs no second connection either way.
  whole->readers.reset();
  whole->read_conn = whole->conn;
  return whole;
}

Result<Database> Database::open(const std::string& path) {
  // A start killed while it made the file left its build, with SQLite's files
  // beside it, or a second name of the live file (killed between the link and
  // the removal of the build's name): each start sweeps them.
  if (names_a_file(path)) fs::clean_leftovers(path, fs::OlderTemporaries::DatabaseBuild);
  const bool made = make_if_missing(path);
  TRY_ASSIGN(Connection main, Connection::open(path, kOpenReadWriteCreate));
  // Before any statement: a second instance or brinvel-invoke may be starting
  // at the same moment and hold the file for a few milliseconds.
  TRY(main.busy_timeout(kBusyTimeoutMs));
  // A file of a newer program is refused before anything is written to it,
  // the journal mode included.
  TRY_ASSIGN(std::int32_t stored, while_busy([&] { return get_user_version(main); }));
  if (stored > SCHEMA_VERSION) return apply_schema(main).error();
  TRY(while_busy([&] { return main.exec("PRAGMA journal_mode=WAL"); }));
  // A file this open built has had its schema applied while it was built.
  if (!made) {
    TRY(while_busy([&] { return apply_schema(main); }));
  }

  Database db;
  db.conn = std::make_shared<LockedConnection>(std::move(main), false);

  auto ro = Connection::open(path, kOpenReadOnly);
  if (!ro.ok()) {
    log::warn(kDbTarget, "只读连接打开失败，降级共用主连接（单锁模式）: " + ro.error().message());
    db.read_conn = db.conn;
  } else {
    (void)ro->busy_timeout(kBusyTimeoutMs);
    db.read_conn = std::make_shared<LockedConnection>(std::move(ro).value(), true);
    db.readers = std::make_shared<ReadPool>(
        path, db.read_conn, std::clamp<std::size_t>(usable_cpus(), 2, 8));
  }

  if (auto s = seal_plain_sensitive_settings(db.conn); !s.ok())
    log::warn(kDbTarget, "敏感设置加密迁移失败（不影响启动）: " + s.error().text());
  seal_plain_api_keys(db.conn);
  return db;
}

}  // namespace brinvel::db
