#pragma once
// A private world for the session library tests: HOME, the Claude Code
// configuration directory and TMPDIR inside one temporary directory, a real
// sessions.db, and builders for transcript records.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/testing.h"
#include "database/database.h"
#include "providers/claude_code/transcript_store.h"
#include "sessions/records.h"

namespace brinvel::sessions_test {

namespace stdfs = std::filesystem;
using testing::EnvGuard;
using testing::TempDir;

struct World {
  TempDir dir;
  EnvGuard env;
  db::Database db;
  stdfs::path claude;
  stdfs::path projects;

  World() {
    log::set_stderr_level(log::Level::Error);
    claude = dir / "claude";
    projects = claude / "projects";
    stdfs::create_directories(projects);
    stdfs::create_directories(dir / "tmp");
    stdfs::create_directories(dir / "home");
    env.set("HOME", (dir / "home").string())
        .set("CLAUDE_CONFIG_DIR", claude.string())
        .set("TMPDIR", (dir / "tmp").string())
        .unset("XDG_CACHE_HOME");
    auto opened = db::Database::open((dir / "sessions.db").string());
    if (!opened.ok()) throw std::runtime_error(opened.error().text().shown());
    db = std::move(opened).value();
  }

  stdfs::path folder(const std::string& project) const {
    auto f = projects / providers::claude::encode_claude_project_dir(project);
    stdfs::create_directories(f);
    return f;
  }
  // Writes a transcript of JSON records (one a line) and gives its path.
  stdfs::path transcript(const std::string& project, const std::string& sid, const std::vector<Json>& records,
                         std::optional<std::time_t> mtime = std::nullopt) const {
    std::string body;
    for (const auto& r : records) body += r.dump() + "\n";
    auto p = folder(project) / (sid + ".jsonl");
    testing::write_text(p, body);
    if (mtime) set_mtime(p, *mtime);
    return p;
  }
  static void set_mtime(const stdfs::path& p, std::time_t t) {
    struct utimbuf b {t, t};
    ::utime(p.c_str(), &b);
  }
  // A session row bound to a Claude session.
  std::string session(const std::string& title, const std::string& project, const std::optional<std::string>& sid,
                      const std::string& provider = "claude-code", const std::string& workspace = "local") {
    sessions::NewSession s;
    s.id = "row-" + std::to_string(++rows_);
    s.title = title;
    s.project_path = project;
    s.claude_session_id = sid;
    s.provider_id = provider;
    s.workspace_id = workspace;
    auto r = sessions::db_insert_session(db, s);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text().shown());
    return s.id;
  }
  void exec(const std::string& sql) const {
    auto g = db::lock_conn(db.conn);
    ASSERT_TRUE(g.ok());
    auto r = (*g)->exec(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().text().shown();
  }

 private:
  int rows_ = 0;
};

// Transcript records.
inline Json rec(const std::string& type, const std::string& uuid, const std::optional<std::string>& parent,
                const std::string& ts, Json content) {
  Json r = Json::object();
  r["type"] = type;
  r["uuid"] = uuid;
  r["parentUuid"] = parent ? Json(*parent) : Json(nullptr);
  r["sessionId"] = "s";
  r["timestamp"] = ts;
  r["message"] = Json{{"role", type}, {"content", std::move(content)}};
  return r;
}
inline Json user(const std::string& uuid, const std::optional<std::string>& parent, const std::string& ts,
                 const std::string& text) {
  return rec("user", uuid, parent, ts, text);
}
inline Json assistant(const std::string& uuid, const std::optional<std::string>& parent, const std::string& ts,
                      const std::string& text) {
  return rec("assistant", uuid, parent, ts, Json::array({Json{{"type", "text"}, {"text", text}}}));
}
inline Json clear_command(const std::string& uuid, const std::string& ts) {
  return user(uuid, std::nullopt, ts, "<command-name>/clear</command-name>\n<command-message>clear</command-message>");
}

// A conversation /clear carried on into another project's folder: the
// transcripts Claude Code 2.1.349 wrote for "/work/app" (a prompt and its
// reply, /clear, a prompt and its reply; tests/fixtures/claude_code/clear),
// the one /clear began moved into the folder of "/work/app-moved" with the
// working directory its lines name changed to that path, as the agent writes
// it when the process that ran /clear was started there with --resume (the
// first transcript stays where it was written; every other byte is the
// agent's). Returns the ids, oldest first.
struct MovedChain {
  static constexpr const char* kFirst = "07227214-b700-4479-9537-194f9e16158b";
  static constexpr const char* kLast = "3e0dde22-6932-40e4-864d-c67758895280";
  static constexpr const char* kFirstProject = "/work/app";
  static constexpr const char* kLastProject = "/work/app-moved";
};
inline void lay_out_moved_chain(const stdfs::path& projects) {
  const auto from = stdfs::path(BRINVEL_SOURCE_DIR) / "tests/fixtures/claude_code/clear/projects/-work-app";
  stdfs::create_directories(projects / "-work-app");
  stdfs::create_directories(projects / "-work-app-moved");
  stdfs::copy_file(from / (std::string(MovedChain::kFirst) + ".jsonl"),
                   projects / "-work-app" / (std::string(MovedChain::kFirst) + ".jsonl"),
                   stdfs::copy_options::overwrite_existing);
  std::ifstream in(from / (std::string(MovedChain::kLast) + ".jsonl"), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const std::string was = "\"cwd\":\"/work/app\"", now = "\"cwd\":\"/work/app-moved\"";
  for (auto at = text.find(was); at != std::string::npos; at = text.find(was, at + now.size()))
    text.replace(at, was.size(), now);
  std::ofstream(projects / "-work-app-moved" / (std::string(MovedChain::kLast) + ".jsonl"), std::ios::binary) << text;
}

}  // namespace brinvel::sessions_test
