#pragma once
// The handle of sessions.db: the read-write connection `conn` and the
// read-only connection `read_conn`, each behind its own lock. Copies share the
// connections. A holder that leaves its guard through an exception poisons that
// lock for the rest of the process, since the connection may be mid-way
// through a change nobody will finish.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "database/sqlite.h"

namespace brinvel::db {

inline constexpr const char* kDbTarget = "brinvel_lib::database";
inline constexpr const char* kSchemaTarget = "brinvel_lib::database::schema";
inline constexpr const char* kPoisonDescription = "poisoned lock: another task failed inside";
inline constexpr int kBusyTimeoutMs = 5000;

// A connection and its lock.
class LockedConnection {
 public:
  explicit LockedConnection(Connection c, bool read_only) : conn_(std::move(c)), read_only_(read_only) {}

  // Exclusive use of the connection while it lives.
  class Guard {
   public:
    Guard(Guard&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), lock_(std::move(o.lock_)), uncaught_(o.uncaught_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard();
    const Connection& operator*() const { return owner_->conn_; }
    const Connection* operator->() const { return &owner_->conn_; }

   private:
    friend class LockedConnection;
    Guard(LockedConnection* o, std::unique_lock<std::mutex> l)
        : owner_(o), lock_(std::move(l)), uncaught_(std::uncaught_exceptions()) {}
    LockedConnection* owner_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_;
  };

  // Blocks while another holder has the lock; fails when the lock is poisoned.
  Result<Guard> lock();
  // The lock when nobody holds it and it is not poisoned; never blocks.
  std::optional<Guard> try_lock();
  bool read_only() const { return read_only_; }
  bool poisoned() const;

 private:
  Connection conn_;
  bool read_only_;
  mutable std::mutex mu_;
  bool poisoned_ = false;  // guarded by mu_
};

using SharedConnection = std::shared_ptr<LockedConnection>;

// Read-only connections for readers that run side by side (the MCP host's
// tools answer on many workers at once): with write-ahead logging each reads
// its own snapshot, so they need not queue on one connection's lock. The
// first is the database's `read_conn`; more are opened as readers meet them
// all busy, up to a bound, after which a reader waits for one.
class ReadPool {
 public:
  ReadPool(std::string path, SharedConnection first, std::size_t max);
  // A free connection, a new one, or (at the bound) the next in turn.
  Result<LockedConnection::Guard> lock();
  std::size_t size() const;

 private:
  const std::string path_;
  const std::size_t max_;
  mutable std::mutex mu_;
  std::vector<SharedConnection> conns_;
  std::size_t next_ = 0;
};

class Database {
 public:
  // Opens (creating when missing) the file, sets write-ahead logging and the
  // busy timeout, brings the schema to the current version, opens the
  // read-only connection, and seals credentials still stored in plain text.
  static Result<Database> open(const std::string& path);
  // The open of a process that answers one call and ends. A file already at
  // the current version and in write-ahead mode is used as it is: one read of
  // its version and header, no schema walk, no write. Any other file (new,
  // older, not yet in write-ahead mode) takes the whole open above. One
  // connection serves reads and writes (the single-lock mode): a second one
  // would read the schema again for the same call, and the call has no
  // readers to run beside it. Credentials in plain text are sealed by the
  // whole open, as a file at the current version was opened by it before.
  static Result<Database> open_for_call(const std::string& path);

  SharedConnection conn;
  SharedConnection read_conn;
  // read_conn and its siblings; absent in the single-lock mode.
  std::shared_ptr<ReadPool> readers;

  // true when the read-only connection could not be opened and both fields
  // refer to the main connection.
  bool single_lock() const { return conn == read_conn; }
};

// "数据库锁已中毒: {}" / "数据库只读锁已中毒: {}" when poisoned.
Result<LockedConnection::Guard> lock_conn(const SharedConnection& conn);
Result<LockedConnection::Guard> lock_read_conn(const SharedConnection& read_conn);
// A read-only connection of the pool, or read_conn when there is none.
Result<LockedConnection::Guard> lock_reader(const Database& db);

// Start-up sealing of API keys stored in plain text (warnings only, never fails).
void seal_plain_api_keys(const SharedConnection& conn);

}  // namespace brinvel::db
