/*
 * Writes the same short conversations in the on-disk layout of each agent, so that one query can
 * be run against all of them. write_stores goes through kTalks and writes the files of each
 * session, with a small database for Antigravity, and after the loop adds the workspace list for
 * Kimi Code and the single OpenCode database that holds all sessions. The folder it is given has
 * to be the home the providers look in, with no environment variable leading them elsewhere. SQL
 * errors surface as test failures through db_exec.
 */
#pragma once
// One fixture store per agent whose sessions are text or a database, written
// into a home: two sessions whose question and answer both hold the needle
// "kiwi" in texts that need escaping in JSON. The search tests of this
// machine and of a host read the same stores.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "fixtures.h"
#include "providers/codebuddy/provider.h"
#include "providers/gemini/provider.h"
#include "providers/pi/provider.h"

namespace brinvel::test2 {

// Enters the stores as a work directory or through a folder name made from it. The Claude Code
// folder and the OpenCode rows spell the path out as literals, so a change here has to be made
// there too.
inline const std::string kProject = "/home/u/proj";

// What each session holds: a question and an answer, both with the needle in
// texts that need escaping in JSON.
struct Talk {
  // The id also serves as a file or folder name, so it has to be usable in a path. Codex sessions
  // get a separate id, built in write_stores.
  std::string id, question, answer;
};
// Three of the four texts hold the word, once in capitals. Between them they bring double quotes,
// a tab, a backslash, a line break and characters outside ASCII.
inline const std::vector<Talk> kTalks = {
    {"s-1", "where is the KIWI \"quoted\"\tnow", "the kiwi is here: 中文 \\ slash /"},
    {"s-2", "a second kiwi\nover two lines", "no fruit at all"},
};

// Takes one or more statements in a single string. An error is recorded as a test failure but does
// not stop the caller, which still goes on to close the database.
inline void db_exec(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    // The message may be null and was allocated by SQLite, so it is copied first and then released
    // with sqlite3_free.
    std::string m = msg ? msg : "";
    sqlite3_free(msg);
    ADD_FAILURE() << m;
  }
}

// Makes an SQL string literal by doubling single quotes: it's becomes 'it''s'. SQLite gives
// backslashes no special meaning inside a literal, so JSON text keeps its own escapes.
inline std::string sql_text(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

inline void write_stores(const stdfs::path& h) {
  int n = 0;
  for (const auto& t : kTalks) {
    ++n;
    // The number is put in as a single digit here and in the Codex id, which works for up to nine
    // talks. The first session gets 09:05:01, the second 09:05:02.
    const std::string ts = "2026-01-31T09:05:0" + std::to_string(n) + ".000Z";
    // Claude Code
    put_lines(h / ".claude/projects/-home-u-proj" / (t.id + ".jsonl"),
              {Json{{"type", "user"}, {"sessionId", t.id}, {"cwd", kProject}, {"timestamp", ts},
                    {"message", {{"role", "user"}, {"content", t.question}}}}
                   .dump(),
               Json{{"type", "assistant"}, {"sessionId", t.id}, {"cwd", kProject}, {"timestamp", ts},
                    {"message", {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", t.answer}}}}}}}
                   .dump()});
    // Codex
    const std::string cid = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5" + std::to_string(n);
    // Codex marks the direction in the text item as well as in the role: output_text for the
    // assistant, input_text otherwise.
    auto codex_msg = [&](const std::string& role, const std::string& text) {
      return Json{{"timestamp", ts},
                  {"type", "response_item"},
                  {"payload",
                   {{"type", "message"},
                    {"role", role},
                    {"content", {{{"type", role == "assistant" ? "output_text" : "input_text"}, {"text", text}}}}}}}
          .dump();
    };
    put_lines(h / ".codex/sessions/2026/01/31" / ("rollout-2026-01-31T09-05-0" + std::to_string(n) + "-" + cid + ".jsonl"),
              {Json{{"timestamp", ts}, {"type", "session_meta"}, {"payload", {{"id", cid}, {"cwd", kProject}, {"timestamp", ts}}}}
                   .dump(),
               codex_msg("user", t.question), codex_msg("assistant", t.answer)});
    // Gemini
    put(h / ".gemini/tmp" / providers::gemini_project_hash(kProject) / "chats" / ("session-" + t.id + ".json"),
        Json{{"sessionId", t.id},
             {"messages",
              {{{"type", "user"}, {"content", t.question}, {"timestamp", ts}},
               {{"type", "gemini"}, {"content", t.answer}, {"timestamp", ts}}}}}
            .dump());
    // Grok
    auto update = [](const std::string& kind, const std::string& text) {
      // These updates carry no role; the kind alone tells a question from an answer.
      return Json{{"params", {{"update", {{"sessionUpdate", kind}, {"content", {{"text", text}}}}}}}}.dump();
    };
    // Id and work directory are in the summary and the texts in updates.jsonl beside it, so a
    // session takes both files.
    put(h / ".grok/sessions/g" / t.id / "summary.json",
        Json{{"info", {{"id", t.id}, {"cwd", kProject}}}, {"updated_at", ts}}.dump());
    put_lines(h / ".grok/sessions/g" / t.id / "updates.jsonl",
              {update("user_message_chunk", t.question), update("agent_message_chunk", t.answer)});
    // Kimi Code
    put_lines(h / ".kimi-code/sessions/w" / t.id / "agents/main/wire.jsonl",
              {Json{{"type", "turn.prompt"}, {"time", n}, {"input", {{{"type", "text"}, {"text", t.question}}}}}.dump(),
               Json{{"type", "context.append_loop_event"},
                    {"event", {{"type", "content.part"}, {"part", {{"type", "text"}, {"text", t.answer}}}}}}
                   .dump()});
    // Pi
    put_lines(h / ".pi/agent/sessions" / providers::pi_project_dir_name(kProject) /
                  ("2026-01-31T09-05-0" + std::to_string(n) + "-000Z_" + t.id + ".jsonl"),
              {Json{{"type", "session"}, {"cwd", kProject}, {"timestamp", ts}}.dump(),
               Json{{"type", "message"}, {"timestamp", ts}, {"message", {{"role", "user"}, {"content", t.question}}}}.dump(),
               Json{{"type", "message"}, {"timestamp", ts}, {"message", {{"role", "assistant"}, {"content", t.answer}}}}
                   .dump()});
    // CodeBuddy
    put_lines(h / ".codebuddy/projects" / providers::codebuddy_project_dir_name(kProject) / (t.id + ".jsonl"),
              {Json{{"type", "message"}, {"role", "user"}, {"content", t.question}, {"cwd", kProject}, {"timestamp", ts}}
                   .dump(),
               Json{{"type", "message"}, {"role", "assistant"}, {"content", t.answer}, {"timestamp", ts}}.dump()});
    // Antigravity
    auto agy = h / ".gemini/antigravity-cli";
    put_lines(agy / "brain" / t.id / ".system_generated/logs/transcript.jsonl",
              {Json{{"step_index", 1}, {"type", "USER_INPUT"}, {"content", t.question}, {"created_at", ts}}.dump(),
               Json{{"step_index", 2}, {"type", "PLANNER_RESPONSE"}, {"content", t.answer}, {"created_at", ts}}.dump()});
    // SQLite creates a missing database file, but not the folder it goes into.
    stdfs::create_directories(agy / "conversations");
    sqlite3* db = nullptr;
    sqlite3_open((agy / "conversations" / (t.id + ".db")).c_str(), &db);
    // Both tables stay empty; the texts of this store are in the transcript alone.
    db_exec(db, "CREATE TABLE trajectory_metadata_blob (data BLOB);"
                     "CREATE TABLE steps (idx INTEGER, step_type INTEGER, step_payload BLOB);");
    sqlite3_close(db);
  }
  // The Kimi Code records above hold no path. The key "w" is the folder name under sessions, and
  // its root ties those sessions to the project.
  put(h / ".kimi-code/workspaces.json", Json{{"workspaces", {{"w", {{"root", kProject}}}}}}.dump());
  // OpenCode
  stdfs::create_directories(h / ".local/share/opencode");
  sqlite3* db = nullptr;
  sqlite3_open((h / ".local/share/opencode/opencode.db").c_str(), &db);
  // All statements are gathered in this one string and run by a single db_exec call after the
  // loop.
  std::string sql =
      "CREATE TABLE session (id TEXT, title TEXT, directory TEXT, time_created INTEGER, time_updated INTEGER, "
      "time_archived INTEGER);"
      "CREATE TABLE message (id TEXT, session_id TEXT, time_created INTEGER, data TEXT);"
      "CREATE TABLE part (id TEXT, message_id TEXT, session_id TEXT, time_created INTEGER, data TEXT);";
  n = 0;
  for (const auto& t : kTalks) {
    ++n;
    auto num = std::to_string(n);
    // Title and archive time are NULL. The number serves as both times, so the second session is
    // the later one.
    sql += "INSERT INTO session VALUES (" + sql_text(t.id) + ", NULL, '/home/u/proj', " + num + ", " + num + ", NULL);";
    // The parts below refer to these message ids, mq1 and ma1 for the first session. Question and
    // answer share one creation time.
    sql += "INSERT INTO message VALUES ('mq" + num + "', " + sql_text(t.id) + ", " + num + ", '{\"role\":\"user\"}');";
    sql += "INSERT INTO message VALUES ('ma" + num + "', " + sql_text(t.id) + ", " + num + ", '{\"role\":\"assistant\"}');";
    // The JSON is made first and quoted for SQL afterwards, because its escapes have to survive
    // inside the SQL literal.
    sql += "INSERT INTO part VALUES ('q" + num + "', 'mq" + num + "', " + sql_text(t.id) + ", " + num + ", " +
           sql_text(Json{{"type", "text"}, {"text", t.question}}.dump()) + ");";
    sql += "INSERT INTO part VALUES ('a" + num + "', 'ma" + num + "', " + sql_text(t.id) + ", " + num + ", " +
           sql_text(Json{{"type", "text"}, {"text", t.answer}}.dump()) + ");";
  }
  db_exec(db, sql);
  sqlite3_close(db);
}


}  // namespace brinvel::test2
