/*
 * Sets up a fresh environment for each test: it points HOME and Claude Code's directory into a
 * temporary folder, installs a master key there, and opens and empties the two databases. Tests
 * then fill a database with seed or exec and read it back as text through one and count. The
 * master key is held by the library and not by the fixture, so it is cleared both before and after
 * each test. The databases are opened only once the key is in place.
 */
#pragma once
// Two throwaway data directories (this machine and "another machine"), each
// with its database, and a home with Claude Code's configuration directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "base/testing.h"
#include "database/database.h"
#include "database/secrets.h"
#include "database/settings.h"
#include "database/setting_rows.h"

namespace brinvel::db::testing {
// Declared here by hand, so the namespace and signature must match the definition exactly or the
// tests will not link.
void clear_master_key();  // defined in the library for tests
}  // namespace brinvel::db::testing

namespace brinvel::testing {

class SyncFixture : public ::testing::Test {
 protected:
  // A fatal assertion here ends the setup, and the test framework then skips the test body, so no
  // test runs on a half-opened database.
  void SetUp() override {
    env.set("HOME", (dir / "home").string()).set("CLAUDE_CONFIG_DIR", claude().string());
    stdfs::create_directories(dir / "home");
    stdfs::create_directories(claude());
    db::testing::clear_master_key();
    ASSERT_TRUE(db::install_master_key(dir.path()).ok());
    // Both members are filled through pointers, and comparing the pointer with the first one picks
    // the folder name. The two databases have the same file name and differ only by folder.
    for (auto* slot : {&here, &there}) {
      std::string name = slot == &here ? "here" : "there";
      stdfs::create_directories(dir / name);
      auto opened = db::Database::open((dir / name / "sessions.db").string());
      ASSERT_TRUE(opened.ok()) << opened.error().text().shown(words_for_test());
      *slot = std::move(*opened);
      // Start from nothing, so counts mean what the test put in.
      auto g = db::lock_conn(slot->conn);
      ASSERT_TRUE(g.ok());
      ASSERT_TRUE((*g)->exec("DELETE FROM settings; DELETE FROM api_profiles; DELETE FROM snippets;").ok());
    }
  }
  void TearDown() override { db::testing::clear_master_key(); }
  stdfs::path claude() const { return dir / "claude"; }

  // The assertions return from this function alone: a failing statement is recorded with its SQL,
  // but the calling test goes on.
  static void exec(const db::Database& d, const std::string& sql) {
    auto g = db::lock_conn(d.conn);
    ASSERT_TRUE(g.ok());
    auto s = (*g)->exec(sql);
    ASSERT_TRUE(s.ok()) << s.error().text().shown(words_for_test()) << "\n" << sql;
  }
  static std::string one(const db::Database& d, const std::string& sql) {
    auto g = db::lock_conn(d.conn);
    auto v = (*g)->query_text("SELECT CAST((" + sql + ") AS TEXT)");
    return v.ok() && *v ? **v : std::string("<none>");
  }
  static long count(const db::Database& d, const std::string& table) {
    return std::stol(one(d, "SELECT COUNT(*) FROM " + table));
  }

  // A small but complete picture of a machine's data: a sensitive setting,
  // an excluded one, a key profile and an OAuth one, a snippet, a live and a
  // trashed session, a memory, and Claude Code's three files.
  void seed(const db::Database& d) {
    ASSERT_TRUE(db::store_setting(d, "app.language", "en").ok());
    ASSERT_TRUE(db::store_setting(d, "asr.apiKey", "asr-secret").ok());
    ASSERT_TRUE(db::store_setting(d, "sync.webdavPassword", "dav-secret").ok());
    exec(d,
         "INSERT INTO api_profiles (id, name, provider, api_key, base_url, is_active, tool_id, model, use_proxy, "
         "key_auth_type, auth_type, workspace_id, created_at, updated_at) VALUES "
         "('p1', 'Key', 'anthropic', 'sk-plain-1', 'https://api.example', 1, 'claude-code', 'm1', 0, 'auto', "
         "'api_key', 'local', '2024-01-01 00:00:00', '2024-01-01 00:00:00'),"
         "('p2', 'Login', 'anthropic', '', '', 0, 'claude-code', '', 0, 'auto', 'oauth', 'local', "
         "'2024-01-02 00:00:00', '2024-01-02 00:00:00'),"
         "('p3', 'Codex', 'openai', 'sk-codex', 'https://o.example', 0, 'codex', 'gpt', 1, 'bearer', 'api_key', "
         "'local', '2024-01-03 00:00:00', '2024-01-03 00:00:00');"
         "INSERT INTO snippets (id, title, content, category, is_template, variables, use_count, created_at, "
         "updated_at) VALUES ('s1', 'Greet', 'hello {{name}}', 'general', 1, '[\"name\"]', 7, "
         "'2024-02-01 00:00:00', '2024-02-01 00:00:00');"
         "INSERT INTO sessions (id, title, project_path, is_favorite, status, provider_id, has_memory, created_at, "
         "updated_at, claude_session_id) VALUES ('live', 'Live one', '/p', 1, 'closed', 'claude-code', 0, "
         "'2024-03-01 00:00:00', '2024-03-01 00:00:00', 'cli-1');"
         "INSERT INTO sessions (id, title, project_path, is_favorite, status, provider_id, has_memory, created_at, "
         "updated_at, deleted_at) VALUES ('gone', 'Trashed', '/p', 0, 'closed', 'claude-code', 0, "
         "'2024-03-02 00:00:00', '2024-03-02 00:00:00', '2024-03-03 00:00:00');"
         "INSERT INTO project_memories (id, project_path, title, content, category, tags, is_auto, created_at, "
         "updated_at) VALUES ('m1', '/p', 'Build', 'use ninja', 'howto', 'build,ninja', 0, '2024-04-01 00:00:00', "
         "'2024-04-01 00:00:00');");
    seed_claude_files();
  }
  // Takes no database because the files belong to the one Claude Code directory that both machines
  // share. Existing contents are replaced.
  void seed_claude_files() {
    stdfs::create_directories(claude());
    write_text(claude() / "settings.json", R"({"env":{"ANTHROPIC_MODEL":"m1"}})");
    write_text(claude() / ".credentials.json", R"({"claudeAiOauth":{"accessToken":"tok"}})");
    write_text(claude() / ".claude.json", R"({"numStartups":3})");
  }

  // The full name is needed: inside the class the plain name means this method, which would call
  // itself.
  static unsigned mode_of(const stdfs::path& p) { return brinvel::testing::mode_of(p); }

  // The folder is declared first because members are destroyed in reverse order: the databases are
  // closed and the environment guard goes before the folder does.
  TempDir dir;
  EnvGuard env;
  db::Database here;
  db::Database there;
};

}  // namespace brinvel::testing
