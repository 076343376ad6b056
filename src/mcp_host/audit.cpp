/*
 * Runs a tool call, times it and records the outcome as a row that a background thread inserts.
 * Control goes from the guard's admission through dispatch to the queue; the writer thread then
 * takes the whole queue at once and groups its rows by database. The argument text is redacted and
 * cut on the calling thread, before the row is queued. write_audit_row goes past the queue and
 * inserts on its caller's thread, while both read functions flush the queue before they query.
 */
#include "mcp_host/audit.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/task_owner.h"
#include "base/casefold.h"
#include "base/log.h"
#include "base/text.h"
#include "database/record_row.h"
#include "providers/utils.h"

namespace brinvel::mcp_host {

namespace {

constexpr const char* kLog = "brinvel_lib::mcp_host";
constexpr const char* kRedacted = "[已隐去]";
constexpr std::size_t kParamsChars = 4096;

bool credential_key(const std::string& key) {
  // Dropping "_" and "-" and folding case lets one word match several spellings: "X-Api-Key"
  // becomes "xapikey", which contains "apikey". The match is by substring, so "max_tokens" is
  // hidden too.
  std::string k;
  for (char c : key)
    if (c != '_' && c != '-') k += c;
  k = text::fold_ascii(k);
  for (const char* word : {"token", "apikey", "authorization", "password", "secret"})
    if (k.find(word) != std::string::npos) return true;
  return false;
}

// Credentials may sit anywhere in an argument tree.
void redact_credentials(Json& v) {
  if (v.is_array()) {
    for (auto& e : v) redact_credentials(e);
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      // A matching key loses its whole value, whatever its type, so nothing below it is visited. A
      // null stays null and still shows that no value was given.
      if (credential_key(it.key()) && !it.value().is_null()) it.value() = kRedacted;
      else redact_credentials(it.value());
    }
  }
}

// The shared pointer keeps the database alive until the writer has inserted the row.
// write_audit_row leaves it null, because insert_row works on the connection alone.
struct PendingRow {
  std::shared_ptr<const db::Database> db;
  std::string source, tool, params, verdict;
  std::optional<FailureText> error;
  std::uint64_t duration_ms = 0;
};

Status<> insert_row(const db::Connection& c, const PendingRow& r) {
  // One row per tool call: compiled once per connection.
  TRY_ASSIGN(auto st, c.prepare_cached("INSERT INTO mcp_audit_log (source, tool, params_truncated, result, verdict, "
                                       "error, duration_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
  // The result column is derived from whether an error is present; the verdict is stored as handed
  // in.
  TRY(st.bind_all(r.source, r.tool, r.params, r.error ? "error" : "ok", r.verdict));
  TRY(st.bind(6, r.error));
  TRY(st.bind(7, static_cast<std::int64_t>(r.duration_ms)));
  return st.run();
}

// Writes the audit rows behind the calls: a commit waits for the disk, and
// a tool call must not. Rows queued together go in one transaction; a reader
// of the log flushes first, so it sees every call made before it asked.
class AuditWriter {
 public:
  static AuditWriter& instance() {
    static AuditWriter w;
    return w;
  }
  void push(PendingRow row) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(row));
      ++queued_;
      // The thread starts with the first row. The test runs under the lock, so two calls pushing
      // at once cannot both start it.
      if (!thread_.joinable()) thread_ = tasks::Thread("mcp audit writer", [this] { run(); });
    }
    cv_.notify_all();
  }
  void flush() {
    std::unique_lock lock(mu_);
    // Only rows counted at this moment are waited for, so later calls cannot hold a reader up.
    // With 12 rows queued so far it waits until written_ reaches 12; with none it returns at once.
    auto target = queued_;
    done_cv_.wait(lock, [&] { return written_ >= target; });
  }
  ~AuditWriter() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Stopping alone does not end the loop: rows queued before the destructor ran are written
      // first, and its join waits for them.
      if (queue_.empty() && stopping_) return;
      std::deque<PendingRow> batch;
      batch.swap(queue_);
      // The lock is released during the write, so push does not wait for the disk.
      lock.unlock();
      write(batch);
      lock.lock();
      // Rows count as written even when their insert failed and was only logged; otherwise flush
      // would wait forever for them.
      written_ += batch.size();
      done_cv_.notify_all();
    }
  }
  static void write(const std::deque<PendingRow>& batch) {
    std::size_t i = 0;
    // Splits the batch into runs of neighbouring rows of one database, each with its own
    // connection lock and transaction. Rows for A, A, B, A make three runs, which keeps the order
    // of the calls.
    while (i < batch.size()) {
      const auto& db = batch[i].db;
      std::size_t end = i;
      while (end < batch.size() && batch[end].db == db) ++end;
      auto guard = db::lock_conn(db->conn);
      if (!guard.ok()) {
        for (; i < end; ++i) log::warn(kLog, "写 mcp_audit_log 失败 (" + batch[i].tool + "): " + guard.error().text());
        continue;
      }
      auto tx = db::Transaction::begin(**guard);
      for (; i < end; ++i)
        if (auto r = insert_row(**guard, batch[i]); !r.ok())
          log::warn(kLog, "写 mcp_audit_log 失败 (" + batch[i].tool + "): " + r.error().text());
      if (!tx.ok()) continue;  // each insert committed on its own
      if (auto c = tx->commit(); !c.ok()) log::warn(kLog, "写 mcp_audit_log 失败 (提交): " + c.error().text());
    }
  }

  std::mutex mu_;
  std::condition_variable cv_, done_cv_;
  std::deque<PendingRow> queue_;
  // Both counters only grow and are guarded by mu_; their difference is the number of rows queued
  // or being written.
  std::uint64_t queued_ = 0, written_ = 0;
  bool stopping_ = false;
  tasks::Thread thread_;
};

}  // namespace

void flush_audit_rows() { AuditWriter::instance().flush(); }

std::string audit_params_text(const std::string& tool, const Json& args) {
  Json copy = args;
  if (copy.is_object()) {
    // Cookie and storage values are a site's login; only their names are kept.
    if (tool == "browser_set_cookies")
      if (auto c = copy.find("cookies"); c != copy.end() && c->is_array())
        for (auto& cookie : *c)
          if (cookie.is_object() && cookie.contains("value")) cookie["value"] = kRedacted;
    if (tool == "browser_storage_set")
      if (auto items = copy.find("items"); items != copy.end()) {
        if (items->is_object())
          for (auto it = items->begin(); it != items->end(); ++it) it.value() = kRedacted;
        // The storage tool also takes the entries as one JSON text.
        else if (items->is_string())
          *items = kRedacted;
      }
  }
  // Runs after the rules for single tools, which cover values whose keys, such as "value", do not
  // look like a credential.
  redact_credentials(copy);
  std::string text;
  try {
    // Strict handling throws on text that is not valid UTF-8; the row is then stored with empty
    // parameters instead of failing the call.
    text = copy.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception&) {
    text.clear();
  }
  // The cut comes after redaction and serialising, so a long entry may end in the middle of its
  // JSON.
  return std::string(providers::take_chars(text, kParamsChars));
}

ToolResult run_tool_with_audit(const ToolRegistry& registry, ToolContext ctx, const RpcCall& call) {
  auto start = std::chrono::steady_clock::now();
  ctx.caller_session_id = call.caller_session_id;
  // The family of the tool checks the call first (the browser: whose tab it is).
  auto guard = registry.guard_of(call.tool);
  std::optional<ToolResult> result;
  // A refusal becomes the result and skips dispatch, but the call is still timed and audited
  // below.
  if (guard)
    if (auto refused = guard->admit(call.tool, ctx, call.args)) result = std::move(*refused);
  if (!result) {
    result = registry.dispatch(call.tool, ctx, call.args);
    // The guard hears of a failed dispatch only, not of its own refusal.
    if (!result->ok() && guard) guard->failed(call.tool, call.args, result->error());
  }
  auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  // The verdict is "ok" or the word for the error's kind. Without a database the call runs
  // unrecorded.
  if (ctx.db)
    AuditWriter::instance().push(PendingRow{ctx.db, call.source, call.tool, audit_params_text(call.tool, call.args),
                                            result->ok() ? "ok" : std::string(mcp_tool::kind_word(result->error().kind)),
                                            result->ok() ? std::nullopt
                                                         : std::optional<FailureText>(result->error().message),
                                            ms});
  return std::move(*result);
}

// Inserts at once and only logs a failure, so the caller learns nothing of it. It does not flush,
// so its row may get an id ahead of calls still waiting in the queue.
void write_audit_row(const db::Database& db, const std::string& source, const std::string& tool, const Json& args,
                     const std::string& verdict, const std::optional<FailureText>& error, std::uint64_t duration_ms) {
  auto guard = db::lock_conn(db.conn);
  if (!guard.ok()) {
    log::warn(kLog, "写 mcp_audit_log 失败 (" + tool + "): " + guard.error().text());
    return;
  }
  PendingRow row{nullptr, source, tool, audit_params_text(tool, args), verdict, error, duration_ms};
  if (auto r = insert_row(**guard, row); !r.ok())
    log::warn(kLog, "写 mcp_audit_log 失败 (" + tool + "): " + r.error().text());
}

std::vector<RecentSource> query_recent_sources(const db::Database& db) {
  flush_audit_rows();
  auto run = [&]() -> Result<std::vector<RecentSource>> {
    TRY_ASSIGN(auto guard, db::lock_read_conn(db.read_conn));
    // The count covers the last day only, while the grouping covers the whole table, so a source
    // last seen a week ago can appear with a count of 0. datetime() yields local time here, which
    // fits rows whose ts is stored the same way.
    TRY_ASSIGN(db::Statement st,
               guard->prepare("SELECT source, MAX(ts) AS last_ts, SUM(CASE WHEN ts >= datetime('now', "
                              "'localtime', '-1 day') THEN 1 ELSE 0 END) AS count_24h FROM mcp_audit_log WHERE "
                              "source != ?1 GROUP BY source ORDER BY MAX(ts) DESC LIMIT 8"));
    TRY(st.bind_all(std::string("self-check")));
    return db::read_records<RecentSource>(st);
  };
  auto r = run();
  if (!r.ok()) {
    log::warn(kLog, "读 mcp_audit_log 最近活动失败: " + r.error().text());
    return {};
  }
  return std::move(r).value();
}

Result<std::vector<AuditRow>> list_audit_rows(const db::Database& db, std::int64_t limit) {
  flush_audit_rows();
  // 0 becomes 1 and 5000 becomes 1000. SQLite takes a negative LIMIT as no limit, so without the
  // clamp -1 would read the whole table.
  limit = std::clamp<std::int64_t>(limit, 1, 1000);
  TRY_ASSIGN(auto guard, db::lock_read_conn(db.read_conn));
  TRY_ASSIGN(db::Statement st,
             guard->prepare("SELECT id, ts, source, tool, COALESCE(params_truncated, '') AS params, result, "
                            "verdict, error, duration_ms FROM mcp_audit_log ORDER BY id DESC LIMIT ?1"));
  TRY(st.bind_all(limit));
  return db::read_records<AuditRow>(st);
}

}  // namespace brinvel::mcp_host
