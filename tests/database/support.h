#pragma once
// Shared pieces of the storage tests: a temporary directory that removes
// itself, a capture of log records, and a dump of a database's schema in the
// form of the hand-written golden file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/log.h"
#include "database/database.h"
#include "database/sqlite.h"

namespace brinvel::db::testing {
// Test-only resets of the process-wide cells (defined in the library).
void clear_master_key();
void reset_credential_vault_dir();
}  // namespace brinvel::db::testing

namespace brinvel::dbtest {

namespace stdfs = std::filesystem;
using db::Connection;
using db::kOpenReadWriteCreate;

class TempDir {
 public:
  TempDir() {
    auto tmpl = (env::temp_dir() / "brinvel-dbtest-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    char* p = ::mkdtemp(buf.data());
    if (!p) throw std::runtime_error("mkdtemp failed");
    path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    stdfs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const stdfs::path& path() const { return path_; }
  stdfs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  stdfs::path path_;
};

struct LogLine {
  log::Level level;
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  LogCapture() {
    id_ = log::add_sink([this](log::Level l, std::string_view t, std::string_view m) {
      std::lock_guard lk(mu_);
      lines_.push_back({l, std::string(t), std::string(m)});
    });
  }
  ~LogCapture() { log::remove_sink(id_); }
  std::vector<LogLine> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Records whose message contains the text.
  int count(const std::string& needle) const {
    int n = 0;
    for (const auto& l : lines())
      if (l.message.find(needle) != std::string::npos) ++n;
    return n;
  }
  bool any_contains(const std::string& needle) const { return count(needle) > 0; }
  void clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<LogLine> lines_;
  int id_;
};

inline Connection open_raw(const stdfs::path& path) {
  auto c = Connection::open(path.string(), kOpenReadWriteCreate);
  if (!c.ok()) throw std::runtime_error(c.error().text().shown(words_for_test()));
  return std::move(c).value();
}

inline void exec_or_throw(const Connection& c, const std::string& sql) {
  auto r = c.exec(sql);
  if (!r.ok()) throw std::runtime_error(r.error().text().shown(words_for_test()) + " in: " + sql);
}

inline std::int64_t count_rows(const Connection& c, const std::string& table, const std::string& where = "") {
  auto r = c.query_int64("SELECT COUNT(*) FROM " + table + (where.empty() ? "" : " WHERE " + where));
  if (!r.ok()) throw std::runtime_error(r.error().text().shown(words_for_test()));
  return *r;
}

// All rows of a query, columns joined by "|", NULL written as "<null>".
inline std::vector<std::string> rows(const Connection& c, const std::string& sql) {
  std::vector<std::string> out;
  auto st = c.prepare(sql);
  if (!st.ok()) throw std::runtime_error(st.error().text().shown(words_for_test()) + " in: " + sql);
  for (;;) {
    auto more = st->step();
    if (!more.ok()) throw std::runtime_error(more.error().text().shown(words_for_test()));
    if (!*more) break;
    std::string line;
    for (int i = 0; i < st->column_count(); ++i) {
      if (i) line += "|";
      line += st->is_null(i) ? "<null>" : st->blob(i);
    }
    out.push_back(line);
  }
  return out;
}

// The first column of the first row as text ("<none>" when there is no row).
inline std::string query1(const Connection& c, const std::string& sql) {
  auto r = rows(c, sql);
  if (r.empty()) return "<none>";
  return r[0].substr(0, r[0].find('|'));
}

// The schema in the golden file's form (see golden/schema_v54.txt).
std::string dump_schema(const Connection& c);
// The golden file's text without its comment lines.
std::string golden_schema();

}  // namespace brinvel::dbtest
