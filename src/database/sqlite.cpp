/*
 * Wraps SQLite handles in move-only owners and turns failure codes into AppError values. A
 * Connection opens the database and prepares a Statement, which is bound, stepped and then read
 * column by column. Statements from prepare_cached carry a pointer to their connection's shelf:
 * release() puts them back there for the next caller with the same SQL, or finalizes them when the
 * shelf is full. Cached statements must therefore be gone before their connection closes.
 * Transaction drives BEGIN, COMMIT and ROLLBACK through Connection::exec.
 */
#include "database/sqlite.h"

#include <vector>

#include "base/library_message.h"

namespace brinvel::db {

// Takes primary or extended codes: the low byte is the primary one, so 517 (SQLITE_BUSY_SNAPSHOT)
// & 0xff gives 5, SQLITE_BUSY, and counts as busy. A null db leaves only SQLite's general text for
// the code.
AppError sqlite_error(sqlite3* db, int rc) {
  // SQLite words its failures in English only; its primary code goes with
  // them, and the interface words the code in its own language.
  const int primary = rc & 0xff;
  std::string words = text::library_message(db ? sqlite3_errmsg(db) : nullptr, sqlite3_errstr(rc)) + " (sqlite error " +
                      std::to_string(primary) + ")";
  // Another connection's lock is told apart by its code, so that a caller
  // may wait and try again without reading SQLite's wording.
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
    return AppError::coded(AppError::Kind::Database, std::string(kDatabaseBusyCode), std::move(words));
  return AppError::database(std::move(words));
}

// Compiled statements waiting for their next use, found by their SQL text.
// A few hot queries per connection; past the bound one is finalized instead.
struct StatementShelf {
  // Lookup walks the shelf from the front comparing SQL text, so the bound also limits the cost of
  // a miss.
  static constexpr std::size_t kKept = 32;
  // Owned by the shelf while they lie here, reset and unbound. The same SQL can appear twice, when
  // two statements with it were in use at once.
  std::vector<sqlite3_stmt*> idle;
  ~StatementShelf() {
    for (auto* st : idle) sqlite3_finalize(st);
  }
};

// ---- Statement ---------------------------------------------------------------

void Statement::release() {
  if (!stmt_) return;
  auto* st = std::exchange(stmt_, nullptr);
  if (shelf_ && shelf_->idle.size() < StatementShelf::kKept) {
    // Resetting ends a read left half way, which would otherwise stay open while the statement
    // waits. Its result only repeats an earlier step's failure. Bindings survive a reset, so they
    // are cleared separately.
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    shelf_->idle.push_back(st);
  } else {
    sqlite3_finalize(st);
  }
  shelf_ = nullptr;
}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    // The statement held so far goes back to its own shelf before the other's pointers overwrite
    // it.
    release();
    stmt_ = std::exchange(o.stmt_, nullptr);
    db_ = o.db_;
    shelf_ = std::exchange(o.shelf_, nullptr);
  }
  return *this;
}

Statement::~Statement() { release(); }

// Reads the connection's latest error, so it must be called straight after the failing call,
// before another one on the same connection replaces it.
AppError Statement::error() const {
  if (!db_) return AppError::database("no statement");
  return sqlite_error(db_, sqlite3_extended_errcode(db_));
}

AppError Statement::mismatch(int col, const char* wanted) const {
  // Indexed by SQLite's type codes, 1 for integer to 5 for NULL. A NULL in column 2 read as text
  // reports "Invalid column type Null at index: 2" and "(expected Text)".
  static const char* names[] = {"", "Integer", "Real", "Text", "Blob", "Null"};
  int t = column_type(col);
  const char* found = (t >= 1 && t <= 5) ? names[t] : "?";
  return AppError::database("Invalid column type " + std::string(found) + " at index: " + std::to_string(col) +
                            ", name: " + column_name(col) + " (expected " + wanted + ")");
}

Status<> Statement::bind(int index, std::nullptr_t) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return error();
  return ok_unit();
}
Status<> Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return error();
  return ok_unit();
}
Status<> Statement::bind(int index, double value) {
  if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) return error();
  return ok_unit();
}
Status<> Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text may go away after the bind.
  // A view whose data pointer is null binds NULL, not an empty text.
  if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
    return error();
  return ok_unit();
}
Status<> Statement::bind(int index, const std::optional<std::string>& text) {
  if (!text) return bind(index, nullptr);
  return bind(index, std::string_view(*text));
}

}  // namespace brinvel::db

namespace brinvel {
// A statement keeps a failure's words as the text of their column: the one
// place the database writes them out.
template <>
struct FailureSink<db::BoundWords> {
  static Status<> bind(db::Statement& st, int index, const FailureText& words) {
    return st.bind(index, std::string_view(words.shown(FailureText::Key())));
  }
};
}  // namespace brinvel

namespace brinvel::db {

// Defined below the FailureSink specialization because that must be declared before its first use.
Status<> Statement::bind(int index, const FailureText& words) { return FailureSink<BoundWords>::bind(*this, index, words); }

Status<> Statement::bind(int index, const std::optional<FailureText>& words) {
  if (!words) return bind(index, nullptr);
  return bind(index, *words);
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return sqlite_error(db_, rc);
}

Status<> Statement::run() {
  for (;;) {
    TRY_ASSIGN(bool row, step());
    if (!row) return ok_unit();
  }
}

// Every parameter must be bound again before the next run, since unbound ones read as NULL.
// sqlite3_reset returns the last step's failure, so an error here can be that earlier one, with
// the statement reset all the same.
Status<> Statement::reset() {
  sqlite3_clear_bindings(stmt_);
  if (sqlite3_reset(stmt_) != SQLITE_OK) return error();
  return ok_unit();
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
int Statement::column_type(int col) const { return sqlite3_column_type(stmt_, col); }
std::string Statement::column_name(int col) const {
  const char* n = sqlite3_column_name(stmt_, col);
  return n ? n : "";
}

namespace {

// A text value's bytes. The value is read where the statement holds it (one
// column lookup for its type, text and length instead of one each): the
// connection is used by one thread at a time, so nothing changes it meanwhile.
std::string_view text_of(sqlite3_value* v) {
  // The text is asked for before the length, as SQLite advises: fetching it may convert the value
  // and change its byte count.
  auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  int n = sqlite3_value_bytes(v);
  return std::string_view(p ? p : "", static_cast<size_t>(n));
}

}  // namespace

Result<std::string_view> Statement::text_view(int col) const {
  if (col < 0 || col >= column_count()) return AppError::database("Invalid column index: " + std::to_string(col));
  sqlite3_value* v = sqlite3_column_value(stmt_, col);
  if (sqlite3_value_type(v) != SQLITE_TEXT) return mismatch(col, "Text");
  return text_of(v);
}

Result<std::string> Statement::text(int col) const {
  TRY_ASSIGN(std::string_view v, text_view(col));
  return std::string(v);
}

Result<std::int64_t> Statement::int64(int col) const {
  if (col < 0 || col >= column_count()) return AppError::database("Invalid column index: " + std::to_string(col));
  sqlite3_value* v = sqlite3_column_value(stmt_, col);
  if (sqlite3_value_type(v) != SQLITE_INTEGER) return mismatch(col, "Integer");
  return static_cast<std::int64_t>(sqlite3_value_int64(v));
}

Result<double> Statement::real(int col) const {
  if (col < 0 || col >= column_count()) return AppError::database("Invalid column index: " + std::to_string(col));
  int t = column_type(col);
  // An integer column passes too: a stored 3 reads as 3.0.
  if (t == SQLITE_FLOAT || t == SQLITE_INTEGER) return sqlite3_column_double(stmt_, col);
  return mismatch(col, "Real");
}

Result<std::optional<std::string_view>> Statement::opt_text_view(int col) const {
  if (col < 0 || col >= column_count()) return AppError::database("Invalid column index: " + std::to_string(col));
  sqlite3_value* v = sqlite3_column_value(stmt_, col);
  int type = sqlite3_value_type(v);
  if (type == SQLITE_NULL) return std::optional<std::string_view>{};
  if (type != SQLITE_TEXT) return mismatch(col, "Text");
  return std::optional<std::string_view>(text_of(v));
}

Result<std::optional<std::string>> Statement::opt_text(int col) const {
  TRY_ASSIGN(auto v, opt_text_view(col));
  if (!v) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(*v));
}

Result<std::optional<double>> Statement::opt_real(int col) const {
  // An index out of range skips the NULL test and reaches real(), which reports it.
  if (col >= 0 && col < column_count() && is_null(col)) return std::optional<double>{};
  TRY_ASSIGN(double d, real(col));
  return std::optional<double>(d);
}

Result<std::optional<std::int64_t>> Statement::opt_int64(int col) const {
  if (col >= 0 && col < column_count() && is_null(col)) return std::optional<std::int64_t>{};
  TRY_ASSIGN(std::int64_t v, int64(col));
  return std::optional<std::int64_t>(v);
}

std::string Statement::blob(int col) const {
  // SQLite gives a null pointer for a blob of length zero as well as for NULL, so both come back
  // empty.
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  if (!p || n <= 0) return {};
  return std::string(static_cast<const char*>(p), static_cast<size_t>(n));
}

// ---- Connection --------------------------------------------------------------

Connection::Connection(sqlite3* db) : db_(db), shelf_(std::make_unique<StatementShelf>()) {}

// The shelf stays at its heap address, so statements already handed out still point at it after
// the move.
Connection::Connection(Connection&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), shelf_(std::move(o.shelf_)) {}

void Connection::close() {
  // The kept statements go first: a connection with statements left only
  // closes once they are finalized.
  shelf_.reset();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    close();
    db_ = std::exchange(o.db_, nullptr);
    shelf_ = std::move(o.shelf_);
  }
  return *this;
}

Connection::~Connection() { close(); }

Result<Connection> Connection::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle holding the message, so the error is built
    // before that handle is closed.
    AppError e = sqlite_error(db, rc);
    if (db) sqlite3_close_v2(db);
    return e;
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Result<Statement> Statement::prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  // Only the first statement in the text is compiled; whatever follows it is ignored. Blank text
  // or a lone comment succeeds with no statement, which is reported as an error below.
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) {
    if (st) sqlite3_finalize(st);
    return sqlite_error(db, rc);
  }
  if (!st) return AppError::database("not an SQL statement");
  return Statement(st, db);
}

Result<Statement> Connection::prepare(std::string_view sql) const { return Statement::prepare(db_, sql); }

Result<Statement> Connection::prepare_cached(std::string_view sql) const {
  if (shelf_) {
    auto& idle = shelf_->idle;
    for (auto it = idle.begin(); it != idle.end(); ++it)
      if (const char* text = sqlite3_sql(*it); text && std::string_view(text) == sql) {
        sqlite3_stmt* st = *it;
        // Taken off the shelf while in use, so a nested call with the same SQL compiles its own
        // statement instead of disturbing this one's rows.
        idle.erase(it);
        return Statement(st, db_, shelf_.get());
      }
  }
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, nullptr);
  if (rc != SQLITE_OK) {
    if (st) sqlite3_finalize(st);
    return sqlite_error(db_, rc);
  }
  if (!st) return AppError::database("not an SQL statement");
  return Statement(st, db_, shelf_.get());
}

Status<> Connection::exec(const std::string& sql) const {
  // Statement by statement, so that each one's rows are stepped over and the
  // first failure stops the batch.
  const char* rest = sql.c_str();
  while (rest && *rest) {
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    // Each statement is compiled only after the one before has run, so it can use a table just
    // created. For "CREATE TABLE a(x); -- end" the second pass yields no statement and the loop
    // ends.
    int rc = sqlite3_prepare_v2(db_, rest, -1, &st, &tail);
    if (rc != SQLITE_OK) {
      if (st) sqlite3_finalize(st);
      return sqlite_error(db_, rc);
    }
    rest = tail;
    if (!st) continue;  // white space or a comment
    Statement s(st, db_);
    TRY(s.run());
  }
  return ok_unit();
}

Status<> Connection::busy_timeout(int ms) const {
  int rc = sqlite3_busy_timeout(db_, ms);
  if (rc != SQLITE_OK) return sqlite_error(db_, rc);
  return ok_unit();
}

// Counts the latest INSERT, UPDATE or DELETE; other statements leave the number as it was.
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
// peer's words: SQLite's message for the last call
std::string Connection::last_error() const { return db_ ? sqlite3_errmsg(db_) : ""; }

// ---- Transaction -------------------------------------------------------------

Result<Transaction> Transaction::begin(const Connection& c, Mode mode) {
  // Immediate mode takes the write lock here, so a busy database fails before any work is done.
  // The Connection must stay in place until the transaction ends, as only its address is kept.
  TRY(c.exec(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN"));
  return Transaction(&c);
}

Transaction::~Transaction() {
  // SQLite rolls back by itself after some errors, such as a full disk; the check avoids a second
  // ROLLBACK.
  if (c_ && c_->in_transaction()) (void)c_->exec("ROLLBACK");
}

Status<> Transaction::commit() {
  if (!c_) return AppError::database("transaction already finished");
  // When COMMIT fails, c_ stays set, so the caller can try again or let the destructor roll back.
  TRY(c_->exec("COMMIT"));
  c_ = nullptr;
  return ok_unit();
}

}  // namespace brinvel::db
