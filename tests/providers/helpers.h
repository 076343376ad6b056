#pragma once
// Fixtures shared by the provider tests: temporary trees, environment
// overrides that are undone, executable scripts, a fake provider and a real
// SQLite database with the tables the providers use.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.h"
#include "commands/dispatcher.h"
#include "commands/modules.h"
#include "providers/enhanced_path.h"
#include "providers/provider.h"
#include "providers/tool_store.h"

namespace brinvel::test {

namespace stdfs = std::filesystem;

// The one temporary directory of the test programs.
using brinvel::testing::TempDir;

inline void write_file(const stdfs::path& p, const std::string& content) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

inline std::string read_text(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_script(const stdfs::path& p, const std::string& body) {
  write_file(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
}

// Sets variables for the lifetime of the object, then restores them.
class ScopedEnv {
 public:
  ScopedEnv& set(const std::string& k, const std::optional<std::string>& v) {
    if (!saved_.count(k)) {
      const char* old = std::getenv(k.c_str());
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (v) ::setenv(k.c_str(), v->c_str(), 1);
    else ::unsetenv(k.c_str());
    return *this;
  }
  ~ScopedEnv() {
    for (auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
    providers::invalidate_enhanced_path_cache();
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A home directory whose login shell reports `path` as its PATH, so the
// enhanced PATH starts with directories the test controls.
inline void use_fake_login_shell(ScopedEnv& env, const TempDir& dir, const std::string& path) {
  auto shell = dir / "fake-shell";
  write_script(shell, "echo \"PATH=" + path + "\"\n");
  stdfs::create_directories(dir / "home");
  env.set("HOME", (dir / "home").string()).set("SHELL", shell.string()).set("PATH", "/usr/bin:/bin");
  env.set("BRINVEL_LOG_DIR", (dir / "logs").string());
  env.set("NVM_DIR", std::nullopt).set("PNPM_HOME", std::nullopt).set("VOLTA_HOME", std::nullopt);
  env.set("BUN_INSTALL", std::nullopt);
  providers::invalidate_enhanced_path_cache();
}

// The facts a fake provider reports, built before its provider base.
struct FakeFactsHolder {
  // The texts the fake descriptor names (an agent's own are static).
  std::string fake_id, fake_name, fake_executable, fake_hint;
  providers::AgentFacts fake_facts;
  explicit FakeFactsHolder(const std::string& id)
      : fake_id(id), fake_name("Fake " + id), fake_executable(id + "-bin"), fake_hint("npm install -g " + id) {
    fake_facts.agent.id = fake_id;
    fake_facts.agent.display_name = fake_name;
    fake_facts.agent.executable = fake_executable;
    fake_facts.agent.install_hint = fake_hint;
    fake_facts.modes = {providers::SpawnMode::New, providers::SpawnMode::Resume};
    fake_facts.default_model = "m1";
    fake_facts.project_config_filename = "AGENTS.md";
    fake_facts.models = {{"m1", "Model 1", true}};
  }
};

class FakeProvider : private FakeFactsHolder, public providers::CliProvider {
 public:
  FakeProvider(std::string id, std::optional<std::string> version, std::chrono::milliseconds delay = {})
      : FakeFactsHolder(id), providers::CliProvider(fake_facts), id_(std::move(id)), version_(std::move(version)), delay_(delay) {}
  std::atomic<int> probes{0};
  // Probe with the real rule over the facts instead of the canned version.
  bool real_probe = false;
  providers::AgentFacts& editable_facts() { return fake_facts; }

  providers::VersionProbe probe_version(std::chrono::seconds limit = providers::kVersionProbeLimit) const override {
    if (real_probe) return providers::CliProvider::probe_version(limit);
    ++const_cast<FakeProvider*>(this)->probes;
    if (delay_.count()) std::this_thread::sleep_for(delay_);
    return {version_};
  }
  Result<providers::SpawnConfig> launch(const providers::SpawnOptions& o, agents::Argv&) const override {
    return providers::SpawnConfig{id_, {}, {}, o.project_path};
  }
  Result<std::optional<stdfs::path>> sessions_dir() const override { return std::optional<stdfs::path>{}; }
  Result<bool> session_exists(const std::string&, const std::string&) const override { return false; }
  Result<providers::SessionState> session_state(const std::string&, const std::string&) const override {
    return providers::SessionState::Unknown;
  }
  Result<std::optional<std::string>> clone_session(const std::string&, const std::string&) const override {
    return providers::defaults::no_clone();
  }
  Result<std::optional<std::string>> detect_latest_session(const std::string&) const override {
    return std::optional<std::string>{};
  }
  Result<std::vector<providers::CliSession>> list_sessions(const std::string&) const override {
    return std::vector<providers::CliSession>{};
  }
  Result<std::vector<providers::CliSession>> list_all_sessions_with_hints(const std::vector<std::string>&) const override {
    return std::vector<providers::CliSession>{};
  }
  Result<std::vector<providers::CliMessage>> read_messages(const std::string&, const std::string&) const override {
    return std::vector<providers::CliMessage>{};
  }
  Result<std::uint64_t> count_messages(const std::string&, const std::string&) const override { return std::uint64_t{0}; }
  Result<std::optional<std::string>> session_title(const std::string&, const std::string&) const override {
    return std::optional<std::string>{};
  }
  Result<std::string> export_markdown(const std::string&, const std::string&) const override { return std::string(); }
  Result<std::vector<providers::SearchHit>> search_hits(const std::string&, std::size_t,
                                                        providers::HitForm) const override {
    return std::vector<providers::SearchHit>{};
  }
  Result<std::optional<providers::TokenUsage>> token_usage(const std::string&, const std::string&) const override {
    return std::optional<providers::TokenUsage>{};
  }
  Result<std::optional<stdfs::path>> session_file_path(const std::string&, const std::string&) const override {
    return providers::defaults::no_session_file();
  }

 private:
  std::string id_;
  std::optional<std::string> version_;
  std::chrono::milliseconds delay_;
};

// Two connections to one database file, each behind its own lock, as the
// application's database handle has them.
class FileSqlConnections : public providers::SqlConnections {
 public:
  explicit FileSqlConnections(const stdfs::path& file) {
    sqlite3_open(file.c_str(), &main_);
    sqlite3_exec(main_,
                 "CREATE TABLE IF NOT EXISTS cli_tools (id TEXT PRIMARY KEY, display_name TEXT NOT NULL, "
                 "executable TEXT NOT NULL DEFAULT '', version TEXT DEFAULT '', is_enabled INTEGER DEFAULT 1, "
                 "detected_at TEXT DEFAULT (datetime('now','localtime')), created_at TEXT DEFAULT "
                 "(datetime('now','localtime')), updated_at TEXT DEFAULT (datetime('now','localtime')), "
                 "custom_path TEXT, last_detected_at TEXT);"
                 "CREATE TABLE IF NOT EXISTS tool_install_history (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                 "tool_id TEXT NOT NULL, version TEXT NOT NULL, previous_version TEXT, status TEXT NOT NULL "
                 "DEFAULT 'success', npm_package TEXT NOT NULL DEFAULT '', installed_at TEXT DEFAULT "
                 "(datetime('now', 'localtime')));",
                 nullptr, nullptr, nullptr);
    sqlite3_open_v2(file.c_str(), &read_, SQLITE_OPEN_READONLY, nullptr);
  }
  ~FileSqlConnections() override {
    sqlite3_close(main_);
    sqlite3_close(read_);
  }
  Result<providers::SqlConn> lock_conn() override {
    return providers::SqlConn{main_, std::make_shared<std::unique_lock<std::mutex>>(main_mu_)};
  }
  Result<providers::SqlConn> lock_read_conn() override {
    return providers::SqlConn{read_, std::make_shared<std::unique_lock<std::mutex>>(read_mu_)};
  }
  // Runs a statement on the main connection (test set-up and inspection).
  void exec(const std::string& sql) { sqlite3_exec(main_, sql.c_str(), nullptr, nullptr, nullptr); }
  std::vector<std::vector<std::optional<std::string>>> query(const std::string& sql) {
    std::vector<std::vector<std::optional<std::string>>> rows;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(main_, sql.c_str(), -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::optional<std::string>> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        auto* t = sqlite3_column_text(st, i);
        row.push_back(t ? std::optional<std::string>(reinterpret_cast<const char*>(t)) : std::nullopt);
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return rows;
  }

 private:
  sqlite3* main_ = nullptr;
  sqlite3* read_ = nullptr;
  std::mutex main_mu_, read_mu_;
};

struct TestDb {
  TempDir dir;
  std::shared_ptr<FileSqlConnections> conns = std::make_shared<FileSqlConnections>(dir / "sessions.db");
  std::shared_ptr<providers::SqliteToolStore> store = std::make_shared<providers::SqliteToolStore>(conns);
};

// Runs one row of the program's own table with the given arguments, on this thread.
inline commands::Reply call_program_row(commands::Env& env, const std::string& name, Json args) {
  auto* entry = commands::command_table().find(name);
  EXPECT_NE(entry, nullptr) << name;
  if (!entry) return commands::Reply::error("no such command");
  commands::Invocation inv;
  inv.command = name;
  inv.args = std::move(args);
  // Delivered as to a caller that takes the reply whole, so a row that
  // streams answers here with the text it would gather.
  commands::Reply out = commands::Reply::error("no reply");
  inv.respond = [&out](commands::Reply r) { out = std::move(r); };
  commands::deliver_reply(*entry, commands::run_entry_guarded(*entry, inv, env), inv);
  return out;
}

// The matched texts of a provider's search, in order.
inline Result<std::vector<std::string>> matched_texts(const providers::CliProvider& p, const std::string& query,
                                                      size_t limit) {
  TRY_ASSIGN(auto hits, p.search_sessions(query, limit));
  std::vector<std::string> got;
  for (const auto& h : hits) got.push_back(h.matched_text);
  return got;
}

// Lines of 'x' that fill a file's first `at` bytes (newlines included), so
// that the line written after them starts at byte `at`: with `at` a little
// below a block size of the search scanner, that line crosses the block.
inline std::vector<std::string> filler_up_to(size_t at) {
  std::vector<std::string> out;
  while (at > 0) {
    size_t n = std::min<size_t>(at, 1000);
    out.push_back(std::string(n - 1, 'x'));
    at -= n;
  }
  return out;
}

}  // namespace brinvel::test
