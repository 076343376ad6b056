#pragma once
// A small RAII layer over the SQLite C library: a connection, prepared
// statements with typed bind and column reads, and transactions. Every failure
// is an AppError of kind Database carrying SQLite's own message. Subsystems
// that read SQLite files of their own (agents' session stores) use it too.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace brinvel::db {

class Connection;

// Prepared statements a connection keeps for reuse (Connection::prepare_cached).
struct StatementShelf;

// Flags of sqlite3_open_v2 used by the program.
inline constexpr int kOpenReadWriteCreate =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;  // 0x8046
inline constexpr int kOpenReadOnly = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;         // 0x8001

// One prepared statement. Parameters are numbered from 1, columns from 0.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept
      : stmt_(std::exchange(o.stmt_, nullptr)), db_(o.db_), shelf_(std::exchange(o.shelf_, nullptr)) {}
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Status<> bind(int index, std::nullptr_t);
  Status<> bind(int index, std::int64_t value);
  Status<> bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Status<> bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  Status<> bind(int index, double value);
  Status<> bind(int index, std::string_view text);
  Status<> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Status<> bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Status<> bind(int index, const std::optional<std::string>& text);
  // A failure's words, kept as text in their column (an audit row's detail).
  Status<> bind(int index, const FailureText& words);
  Status<> bind(int index, const std::optional<FailureText>& words);

  // Binds every argument in order, starting at ?1.
  template <class... A>
  Status<> bind_all(const A&... args) {
    int i = 0;
    Status<> s = ok_unit();
    ((s.ok() ? (s = bind(++i, args), 0) : 0), ...);
    return s;
  }

  // true: a row is ready; false: the statement has finished.
  Result<bool> step();
  // Runs the statement to its end, ignoring rows.
  Status<> run();
  Status<> reset();

  int column_count() const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int column_type(int col) const;
  bool is_null(int col) const { return column_type(col) == SQLITE_NULL; }
  std::string column_name(int col) const;

  // Strict reads: the column must hold that type (an integer column may be
  // read as a real); anything else, NULL included, is a Database error naming
  // the column, the way a row mapper reports a mismatched column.
  Result<std::string> text(int col) const;
  Result<std::int64_t> int64(int col) const;
  Result<double> real(int col) const;
  // NULL reads as absent; any other type than text is an error.
  Result<std::optional<std::string>> opt_text(int col) const;
  Result<std::optional<double>> opt_real(int col) const;
  Result<std::optional<std::int64_t>> opt_int64(int col) const;
  // The same two reads as views into the current row, valid until the next
  // step or reset: for a row written out as it is read.
  Result<std::string_view> text_view(int col) const;
  Result<std::optional<std::string_view>> opt_text_view(int col) const;
  // Raw bytes of a text or blob column (empty for NULL).
  std::string blob(int col) const;

  sqlite3_stmt* raw() const { return stmt_; }

  // A statement on a connection held as SQLite's own handle (a store handed
  // one by its owner); Connection::prepare is the same on a Connection.
  static Result<Statement> prepare(sqlite3* db, std::string_view sql);

 private:
  friend class Connection;
  Statement(sqlite3_stmt* s, sqlite3* db, StatementShelf* shelf = nullptr) : stmt_(s), db_(db), shelf_(shelf) {}
  AppError error() const;
  AppError mismatch(int col, const char* wanted) const;
  // Finalizes the statement, or puts it back on its connection's shelf.
  void release();
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  StatementShelf* shelf_ = nullptr;
};

// One connection; closes when destroyed.
class Connection {
 public:
  Connection() = default;
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  static Result<Connection> open(const std::string& path, int flags);

  Result<Statement> prepare(std::string_view sql) const;
  // The same, for a statement run again and again (a query on every call of
  // a hot path): the compiled statement is kept by the connection, and the
  // one handed out goes back, reset and unbound, when it is destroyed. The
  // connection's lock must be held as long as the statement lives.
  Result<Statement> prepare_cached(std::string_view sql) const;
  // Runs a batch of statements separated by semicolons, ignoring rows; the
  // first failing statement ends the batch with its error.
  Status<> exec(const std::string& sql) const;
  // Prepares, binds and runs one statement; gives the number of changed rows.
  template <class... A>
  Result<std::int64_t> execute(std::string_view sql, const A&... args) const {
    TRY_ASSIGN(Statement st, prepare(sql));
    TRY(st.bind_all(args...));
    TRY(st.run());
    return changes();
  }
  // The first column of the first row as text; absent when there is no row
  // or the value is NULL.
  template <class... A>
  Result<std::optional<std::string>> query_text(std::string_view sql, const A&... args) const {
    TRY_ASSIGN(Statement st, prepare(sql));
    TRY(st.bind_all(args...));
    TRY_ASSIGN(bool row, st.step());
    if (!row) return std::optional<std::string>{};
    return st.opt_text(0);
  }
  template <class... A>
  Result<std::int64_t> query_int64(std::string_view sql, const A&... args) const {
    TRY_ASSIGN(Statement st, prepare(sql));
    TRY(st.bind_all(args...));
    TRY_ASSIGN(bool row, st.step());
    if (!row) return AppError::database("Query returned no rows");
    return st.int64(0);
  }

  Status<> busy_timeout(int ms) const;
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  bool in_transaction() const;
  // peer's words: SQLite's message for the last call
  std::string last_error() const;
  sqlite3* raw() const { return db_; }

 private:
  explicit Connection(sqlite3* db);
  void close();
  sqlite3* db_ = nullptr;
  std::unique_ptr<StatementShelf> shelf_;
};

// BEGIN on construction (IMMEDIATE by default, so writers queue at the start);
// ROLLBACK on destruction unless commit() succeeded.
class Transaction {
 public:
  enum class Mode { Deferred, Immediate };
  static Result<Transaction> begin(const Connection& c, Mode mode = Mode::Immediate);
  Transaction(Transaction&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Status<> commit();

 private:
  explicit Transaction(const Connection* c) : c_(c) {}
  const Connection* c_;
};

// The message SQLite gives for a connection's last failure, worded with its code.
AppError sqlite_error(sqlite3* db, int rc);
// The code of a failure because another connection held a lock (SQLITE_BUSY
// or SQLITE_LOCKED): worth waiting for and trying again.
inline constexpr std::string_view kDatabaseBusyCode = "DB_BUSY";

}  // namespace brinvel::db
