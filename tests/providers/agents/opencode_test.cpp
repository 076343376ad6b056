/*
 * Checks how the OpenCode provider lists, reads, counts, searches, prices and exports sessions
 * held in a SQLite database, and how it builds launch arguments. Most tests point XDG_DATA_HOME at
 * a temporary home, fill a database there through the fixture's own connection, then call the
 * provider and compare what it returns. The variable has to be set before the provider looks for
 * its database, because the path follows from it. Rows go in as raw JSON text, so malformed and
 * unfamiliar data can be stored as easily as good data. Two tests use a copy of a recorded
 * database, and one feeds exported JSON straight to the message reader.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base/time_text.h"
#include "fixtures.h"
#include "providers/opencode/provider.h"
#include "providers/store_common.h"
#include "providers/utils.h"

using namespace brinvel;
using namespace brinvel::providers;
using namespace brinvel::test2;

namespace {

// A real OpenCode-shaped database under XDG_DATA_HOME.
struct OpenCodeStore : Home {
  // Owned by the fixture and open for its whole life, so a test can add or change rows between two
  // provider calls.
  sqlite3* db = nullptr;
  OpenCodeStore() {
    env.set("XDG_DATA_HOME", (dir / "xdg").string());
    // SQLite creates a missing database file but not its parent directories, so this has to come
    // before the open.
    stdfs::create_directories(dir / "xdg/opencode");
    sqlite3_open((dir / "xdg/opencode/opencode.db").c_str(), &db);
    exec("CREATE TABLE session (id TEXT PRIMARY KEY, title TEXT, directory TEXT, time_created INTEGER, "
         "time_updated INTEGER, time_archived INTEGER);"
         "CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT, time_created INTEGER, data TEXT);"
         "CREATE TABLE part (id TEXT PRIMARY KEY, message_id TEXT, session_id TEXT, time_created INTEGER, data TEXT);");
  }
  // A derived destructor body runs before the base's destructor, so the connection is closed
  // before Home is torn down.
  ~OpenCodeStore() { sqlite3_close(db); }
  // ASSERT_EQ returns from this function only: a failed statement marks the test as failed, but
  // the calling test carries on.
  void exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  }
  // Binds texts[i] to parameter i + 1, since SQLite numbers parameters from 1, and stores NULL for
  // nullopt. With an empty list the SQL runs as written, which is how tests insert text that is
  // not valid JSON. SQLITE_TRANSIENT has SQLite copy each string.
  void bind_run(const std::string& sql, const std::vector<std::optional<std::string>>& texts) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    for (size_t i = 0; i < texts.size(); ++i)
      if (texts[i]) sqlite3_bind_text(st, static_cast<int>(i + 1), texts[i]->c_str(), -1, SQLITE_TRANSIENT);
      else sqlite3_bind_null(st, static_cast<int>(i + 1));
    // An insert finishes with SQLITE_DONE. A duplicate primary key, or SQL that failed to prepare,
    // gives another code and fails the test here.
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  }
  // Takes the update time in milliseconds and puts creation one second earlier. An archived
  // session gets a non-NULL time_archived, a live one NULL.
  void session(const std::string& id, std::optional<std::string> title, std::optional<std::string> dir_, long long updated,
               bool archived = false) {
    // The times are bound as text, but the columns are declared INTEGER, so SQLite's column
    // affinity stores them as integers.
    bind_run("INSERT INTO session VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
             {id, title, dir_, std::to_string(updated - 1000), std::to_string(updated),
              archived ? std::optional<std::string>("1") : std::nullopt});
  }
  // Here t fills the time_created column only. The time a reader shows comes from time.created
  // inside data, so a test that checks timestamps must set it there.
  void message(const std::string& id, const std::string& sid, long long t, const Json& data) {
    bind_run("INSERT INTO message VALUES (?1, ?2, ?3, ?4)", {id, sid, std::to_string(t), data.dump()});
  }
  // No foreign key ties mid or sid to a row, so a part may name a message that does not exist; the
  // compaction test relies on this.
  void part(const std::string& id, const std::string& mid, const std::string& sid, long long t, const Json& data) {
    bind_run("INSERT INTO part VALUES (?1, ?2, ?3, ?4, ?5)", {id, mid, sid, std::to_string(t), data.dump()});
  }
};

}  // namespace

// Directories match once backslashes become slashes and trailing slashes are dropped:
// "C:\work\app\" becomes "C:/work/app" and meets ses_old there. Letter case still counts, so
// "c:/work/app" stays apart.
TEST(OpenCode, ListingMatchesNormalisedDirectories) {
  OpenCodeStore s;
  OpenCodeProvider p;
  s.session("ses_win", "Win", "C:\\work\\app\\", 1769850307000);
  s.session("ses_case", "Case", "c:/work/app", 1769850308000);
  s.session("ses_old", std::nullopt, "C:/work/app", 1769850000000);
  s.session("ses_arch", "Archived", "C:/work/app", 1769850399000, true);
  s.session("ses_nodir", "NoDir", "", 1769850400000);
  s.message("m1", "ses_win", 1, {{"role", "user"}});
  s.part("p1", "m1", "ses_win", 1, {{"type", "text"}, {"text", "hi"}});
  s.message("m2", "ses_win", 2, {{"role", "tool"}});

  // Of the five sessions two remain, newest first: ses_win (…307000) before ses_old (…000000).
  // ses_case differs in case, ses_arch is archived and ses_nodir has no directory.
  auto listed = p.list_sessions("C:/work/app");
  ASSERT_TRUE(listed.ok()) << listed.error().text().shown(words_for_test());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, "ses_win");
  EXPECT_EQ((*listed)[0].project_path, "C:/work/app");
  EXPECT_EQ((*listed)[0].message_count, 1u);  // the prompt; a tool row shows nothing
  // The column holds milliseconds and the expected value is built from seconds: 1769850307000
  // becomes 1769850307.
  EXPECT_EQ((*listed)[0].updated_at, time_text::local(1769850307));
  EXPECT_EQ((*listed)[0].file_path, "");
  EXPECT_EQ((*listed)[1].title, std::nullopt);
  // ses_case and ses_arch are both newer, so this also shows that detection applies the same path
  // and archive rules as the listing.
  EXPECT_EQ(*p.detect_latest_session("C:\\work\\app\\"), "ses_win");

  // An empty path means no filter rather than a match on empty directories. The newest live
  // session, ses_nodir, therefore comes first with an empty project path.
  auto every = p.list_sessions("");
  ASSERT_TRUE(every.ok());
  EXPECT_EQ(every->size(), 4u);  // the archived one is never listed
  EXPECT_EQ((*every)[0].project_path, "");
  // Unlike the call above, this leaves out the session without a directory, so 4 becomes 3 and
  // ses_case, the next newest, leads.
  auto all = p.list_all_sessions();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].project_path, "c:/work/app");

  // Archived sessions still exist.
  EXPECT_EQ(*p.session_state("ses_arch", ""), SessionState::Found);
  // An unknown id is a successful answer of Missing, not an error; the dereference depends on
  // that.
  EXPECT_EQ(*p.session_state("ses_nope", ""), SessionState::Missing);
  EXPECT_EQ(*p.count_messages("ses_win", ""), 1u);

  // A NULL directory cannot be read as text: the listing reports it.
  s.session("ses_null", "Null", std::nullopt, 1769850500000);
  // One unreadable row fails the whole listing instead of being skipped, which is why that row is
  // added only after the other listing checks.
  auto broken = p.list_sessions("");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().kind(), AppError::Kind::Other);
}

// Six message rows give three messages: m4 has nothing to show, m5 is a system row, and m6 is
// malformed JSON that is dropped without failing the read.
TEST(OpenCode, MessagesPartsAndUsage) {
  OpenCodeStore s;
  OpenCodeProvider p;
  s.session("ses_a", "Stored title", "/w", 1);
  // The 999 milliseconds are there to show truncation: the expected timestamp is second
  // 1769850307, not the next one.
  s.message("m1", "ses_a", 1, {{"role", "user"}, {"time", {{"created", 1769850307999LL}}}});
  s.part("p1", "m1", "ses_a", 1, {{"type", "text"}, {"text", "hi"}});
  s.part("p2", "m1", "ses_a", 2, {{"type", "tool"}, {"tool", "bash"}, {"state", {{"status", "done"}}}});
  s.part("p3", "m1", "ses_a", 3, {{"type", "reasoning"}, {"text", "skip"}});
  s.message("m2", "ses_a", 2, {{"role", "assistant"}, {"tokens", {{"input", 10}, {"output", 5}}}});
  // A tool's state may be a plain string, as here, or an object with a status, as in p2. With no
  // tool name, the text says "unknown".
  s.part("p4", "m2", "ses_a", 1, {{"type", "tool"}, {"state", "running"}});
  s.message("m3", "ses_a", 3, {{"role", "assistant"}, {"tokens", {{"input", 0}, {"output", 0}, {"cache", {{"read", 4}}}}}});
  s.part("p5", "m3", "ses_a", 1, {{"type", "text"}, {"text", "answer"}});
  s.message("m4", "ses_a", 4, {{"role", "assistant"}});  // no usable parts
  s.message("m5", "ses_a", 5, {{"role", "system"}});
  s.bind_run("INSERT INTO message VALUES ('m6', 'ses_a', 6, '{broken')", {});

  auto msgs = p.read_messages("ses_a", "");
  ASSERT_TRUE(msgs.ok()) << msgs.error().text().shown(words_for_test());
  ASSERT_EQ(msgs->size(), 3u);
  EXPECT_EQ((*msgs)[0].role, "human");
  // The reasoning is OpenCode's bookkeeping, passed over without a note.
  EXPECT_EQ((*msgs)[0].content, "hi\n[Tool: bash (done)]");
  EXPECT_EQ((*msgs)[0].timestamp, time_text::local(1769850307));
  EXPECT_FALSE((*msgs)[0].token_usage.has_value());
  EXPECT_EQ((*msgs)[1].content, "[Tool: unknown (running)]");
  ASSERT_TRUE((*msgs)[1].token_usage.has_value());
  EXPECT_EQ((*msgs)[1].token_usage->input_tokens, 10u);
  EXPECT_FALSE((*msgs)[1].token_usage->cache_read_tokens.has_value());
  EXPECT_FALSE((*msgs)[2].token_usage.has_value());  // input and output both 0
  // The count and the listing give what the reader shows, not the rows.
  EXPECT_EQ(*p.count_messages("ses_a", ""), 3u);
  auto listed = p.list_sessions("/w");
  ASSERT_TRUE(listed.ok() && listed->size() == 1u);
  EXPECT_EQ(listed->front().message_count, 3u);

  // The session total adds up the replies' raw figures: input 10 + 0, output 5 + 0. m3's 4 cached
  // tokens count here although that message shows no usage of its own. A figure no reply gives
  // stays unset instead of becoming 0.
  auto u = p.token_usage("ses_a", "");
  ASSERT_TRUE(u.ok() && u->has_value());
  EXPECT_EQ((*u)->input_tokens, 10u);
  EXPECT_EQ((*u)->output_tokens, 5u);
  EXPECT_EQ((*u)->cache_read_tokens, 4u);
  EXPECT_FALSE((*u)->cache_creation_tokens.has_value());

  // The first user prompt's first line wins over the stored title.
  EXPECT_EQ(*p.session_title("ses_a", ""), "hi");
  // With no message to take a prompt from, the stored title is the fallback.
  s.session("ses_b", "Stored", "/w", 2);
  EXPECT_EQ(*p.session_title("ses_b", ""), "Stored");
  s.message("mb", "ses_b", 1, {{"role", "user"}});
  // Only the text before the newline is used, trimmed at both ends.
  s.part("pb", "mb", "ses_b", 1, {{"type", "text"}, {"text", "  Fix the build  \nand more"}});
  EXPECT_EQ(*p.session_title("ses_b", ""), "Fix the build");

  // The heading is the derived title, and the project path is the argument as given, not the
  // stored "/w". The two spaces before a newline are Markdown's hard line break.
  auto md = p.export_markdown("ses_a", "/shown");
  ASSERT_TRUE(md.ok());
  EXPECT_EQ(*md, "# hi\n\n> **项目路径**: `/shown`  \n> **会话 ID**: `ses_a`  \n> **消息数**: 3\n\n### 👨💻 User\n\nhi\n[Tool: "
                 "bash (done)]\n\n### 🤖 Assistant\n\n[Tool: unknown (running)]\n\n### 🤖 Assistant\n\nanswer\n\n");
}

// Hits are parts, not sessions: one session can appear several times, and the limit counts those
// hits.
TEST(OpenCode, SearchFiltersWithLikeThenChecksTheText) {
  OpenCodeStore s;
  OpenCodeProvider p;
  s.session("ses_a", "A", "/w", 1);
  s.message("m1", "ses_a", 1, {{"role", "user"}});
  // The match sits at offset 300 of 500 characters, far enough from both ends for the excerpt to
  // be cut on each side: 50 characters, the word, 50 characters, with an ellipsis at either end.
  std::string long_text = repeat("a", 300) + "needle" + repeat("b", 194);
  s.part("p1", "m1", "ses_a", 1, {{"type", "text"}, {"text", long_text}});
  s.part("p2", "m1", "ses_a", 2, {{"type", "text"}, {"text", "a Needle here"}});
  s.part("p3", "m1", "ses_a", 3, {{"type", "text"}, {"text", "n_edle"}});
  // A tool part holding the word must not be a hit, as only the text of text parts is searched
  // here.
  s.part("p4", "m1", "ses_a", 4, {{"type", "tool"}, {"text", "needle"}});
  // One malformed part is skipped; it does not fail the search.
  s.bind_run("INSERT INTO part VALUES ('p5', 'm1', 'ses_a', 0, '{\"type\":\"text\",\"text\":\"needle')", {});

  // The upper-case query finds "needle" and "Needle" alike. p2 is short enough to be returned
  // whole, without ellipses.
  auto hits = p.search_sessions("NEEDLE", 10);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].matched_text, "a Needle here");  // newest part first
  EXPECT_EQ((*hits)[0].project_path, "/w");
  EXPECT_EQ((*hits)[0].title, "A");
  EXPECT_EQ((*hits)[1].matched_text, "..." + repeat("a", 50) + "needle" + repeat("b", 50) + "...");
  // "_" is a LIKE wildcard: the database lets "n_edle" through, the text test does not.
  auto wild = p.search_sessions("n_edle", 10);
  ASSERT_EQ(wild->size(), 1u);
  EXPECT_EQ((*wild)[0].matched_text, "n_edle");
  // Two parts match, so a limit of 1 really cuts the result.
  EXPECT_EQ(p.search_sessions("needle", 1)->size(), 1u);
}

// An OpenCode whose tables lack a column the readers need: each read that
// needs it fails naming the column, and the agent's rows stay as they were.
TEST(OpenCode, ATableWithoutANeededColumnIsAnErrorNamingItAndLosesNothing) {
  struct Case {
    const char* table;
    const char* column;
  };
  for (const Case& c : {Case{"message", "data"}, Case{"part", "data"}, Case{"session", "directory"}}) {
    SCOPED_TRACE(std::string(c.table) + "." + c.column);
    // Each case needs its own store, because a dropped column is gone for good.
    OpenCodeStore s;
    OpenCodeProvider p;
    s.session("ses_a", "A", "/w", 1);
    s.message("m1", "ses_a", 1, {{"role", "user"}});
    s.part("p1", "m1", "ses_a", 1, {{"type", "text"}, {"text", "needle"}});
    // The column is dropped after the rows are in, so there is data that a reader could silently
    // lose.
    s.exec(std::string("ALTER TABLE ") + c.table + " DROP COLUMN " + c.column);
    auto msgs = p.read_messages("ses_a", "");
    auto hits = p.search_sessions("needle", 5);
    auto count = p.count_messages("ses_a", "");
    // Reading and counting messages do not need the session's directory, so both still succeed.
    // Search does need it, since a hit carries the project path.
    if (std::string(c.table) == "session") {
      ASSERT_TRUE(msgs.ok()) << msgs.error().text().shown(words_for_test());
      ASSERT_FALSE(hits.ok());
      EXPECT_NE(hits.error().text().shown(words_for_test()).find(c.column), std::string::npos) << hits.error().text().shown(words_for_test());
      ASSERT_TRUE(count.ok());
      EXPECT_EQ(*count, 1u);
    } else {
      // The count is the reader's: it fails as the reader does, naming the column.
      ASSERT_FALSE(msgs.ok());
      EXPECT_NE(msgs.error().text().shown(words_for_test()).find(c.column), std::string::npos) << msgs.error().text().shown(words_for_test());
      ASSERT_FALSE(count.ok());
      EXPECT_EQ(count.error().text().shown(words_for_test()), msgs.error().text().shown(words_for_test()));
    }
  }
}

TEST(OpenCode, AMissingDatabaseIsEmptyForReadersAndAnErrorForMessages) {
  Home h;
  // The directory is named but never created, so there is no database to open.
  h.env.set("XDG_DATA_HOME", (h.dir / "nothing").string());
  OpenCodeProvider p;
  EXPECT_TRUE(p.list_sessions("/w")->empty());
  EXPECT_TRUE(p.search_sessions("x", 5)->empty());
  EXPECT_FALSE(*p.session_exists("s", ""));
  // With no database the count is 0 although read_messages fails. That differs from a database
  // with a missing column, where the count fails as the reader does.
  EXPECT_EQ(*p.count_messages("s", ""), 0u);
  // Success with no value: the absent directory is not treated as an error.
  EXPECT_FALSE(p.sessions_dir()->has_value());
  auto r = p.read_messages("s", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().shown(words_for_test()), "未找到: OpenCode 数据库未找到: " + (h.dir / "nothing/opencode/opencode.db").string());
  // The reader never creates the database.
  EXPECT_FALSE(stdfs::exists(h.dir / "nothing/opencode/opencode.db"));
  // Without the variable, the path falls back to .local/share under the home directory.
  h.env.unset("XDG_DATA_HOME");
  EXPECT_EQ(*opencode_db_path(), h.home() / ".local/share/opencode/opencode.db");
}

TEST(OpenCode, LaunchArguments) {
  OpenCodeProvider p;
  // The mode decides which fields are used: New ignores both the resume id and the prompt, and an
  // empty model adds no flag. Resume without an id becomes --continue. Each value is joined to its
  // flag with "=", so flag and value stay one argument.
  struct Case {
    SpawnMode mode;
    std::optional<std::string> resume, prompt, model;
    std::vector<std::string> args;
  } cases[] = {
      {SpawnMode::New, "x", "y", "", {}},
      {SpawnMode::Resume, "ses_1", std::nullopt, "anthropic/claude-sonnet-5", {"--session=ses_1", "--model=anthropic/claude-sonnet-5"}},
      {SpawnMode::Resume, std::nullopt, std::nullopt, std::nullopt, {"--continue"}},
      {SpawnMode::WithPrompt, std::nullopt, "go", std::nullopt, {"--prompt=go"}},
  };
  for (const auto& c : cases) {
    SpawnOptions o;
    o.project_path = "/p";
    o.mode = c.mode;
    o.resume_session_id = c.resume;
    o.initial_prompt = c.prompt;
    o.model = c.model;
    auto cfg = p.spawn_config(o);
    EXPECT_EQ(cfg->command, "opencode");
    EXPECT_EQ(cfg->args, c.args) << spawn_mode_word(c.mode);
    EXPECT_EQ(cfg->env.at("TERM"), "xterm-256color");
  }
  // The column and the bound path go through the same normalisation, so either side may use
  // backslashes or a trailing slash. Case is left alone.
  EXPECT_EQ(path_match_sql("s.directory"),
            "RTRIM(REPLACE(s.directory, '\\', '/'), '/') = RTRIM(REPLACE(?1, '\\', '/'), '/')");
}

// "opencode export" holds each message's data and parts as the database does:
// the export of a host's session reads to the messages the database gives.
TEST(OpenCode, ExportedMessagesReadAsTheDatabaseReaderReadsThem) {
  // Six entries, of which two can be shown. The others are a system message, a reply with only a
  // step marker, an entry without info and a bare string; each is skipped without stopping the
  // rest.
  const Json exported = Json::parse(R"({
    "info": {"id": "ses_1"},
    "messages": [
      {"info": {"role": "user", "time": {"created": 1769850307000}}, "parts": [{"type": "text", "text": "fix it"}]},
      {"info": {"role": "assistant", "tokens": {"input": 10, "output": 5, "cache": {"read": 2, "write": 1}}},
       "parts": [{"type": "tool", "tool": "bash", "state": "done"}, {"type": "reasoning", "text": "hidden"},
                 {"type": "text", "text": "fixed"}]},
      {"info": {"role": "system"}, "parts": [{"type": "text", "text": "not shown"}]},
      {"info": {"role": "assistant"}, "parts": [{"type": "step-start"}]},
      {"parts": [{"type": "text", "text": "no info"}]},
      "not a message"
    ]})");
  auto msgs = opencode_export_messages(exported);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].role, "human");
  EXPECT_EQ(msgs[0].content, "fix it");
  EXPECT_EQ(msgs[0].timestamp, format_timestamp_ms(1769850307000));
  // The reasoning part between the tool call and the text leaves no trace, not even an empty line.
  EXPECT_EQ(msgs[1].content, "[Tool: bash (done)]\nfixed");
  ASSERT_TRUE(msgs[1].token_usage);
  EXPECT_EQ(msgs[1].token_usage->input_tokens, 10u);
  EXPECT_EQ(msgs[1].token_usage->cache_read_tokens, 2u);
  // A document of the wrong shape, either an array at the top or messages that are not a list,
  // gives an empty result.
  EXPECT_TRUE(opencode_export_messages(Json::array()).empty());
  EXPECT_TRUE(opencode_export_messages(Json{{"messages", "none"}}).empty());
}

// A database OpenCode wrote against the stand-in API (two turns, the model
// priced in its configuration): each reply's token usage carries the cost
// OpenCode recorded in the reply's own row, and the session's is their sum.
TEST(OpenCode, TheCostOpenCodeRecordsPerReplyIsRead) {
  Home h;
  h.env.set("XDG_DATA_HOME", (h.dir / "xdg").string());
  stdfs::create_directories(h.dir / "xdg/opencode");
  const auto db_path = h.dir / "xdg/opencode/opencode.db";
  // The provider works on a copy, so the fixture in the source tree stays as it is.
  stdfs::copy_file(stdfs::path(BRINVEL_SOURCE_DIR) / "tests/fixtures/opencode/opencode.db", db_path);
  const std::string sid = "ses_d7e079ee2ffeInmVCS5Rulg4sK";
  // OpenCode's own figures, in the order of its replies.
  std::vector<double> recorded;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  // Ordered by time so that the list lines up with the reader's messages; the comparison below is
  // element by element.
  sqlite3_prepare_v2(db,
                     "SELECT json_extract(data, '$.cost') FROM message WHERE json_extract(data, '$.role') = "
                     "'assistant' ORDER BY time_created",
                     -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) recorded.push_back(sqlite3_column_double(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(db);
  ASSERT_EQ(recorded.size(), 2u);
  // A recorded cost of zero would prove little, so the fixture must hold a real one.
  ASSERT_GT(recorded[0], 0.0);

  OpenCodeProvider p;
  auto msgs = p.read_messages(sid, "/tmp/ro-oc/proj");
  ASSERT_TRUE(msgs.ok()) << msgs.error().text();
  std::vector<double> read;
  for (const auto& m : *msgs)
    if (m.role == "assistant" && m.token_usage && m.token_usage->cost_usd) read.push_back(*m.token_usage->cost_usd);
  // Exact equality is fine here, as both sides read the same stored numbers. The sum below is
  // compared with DOUBLE_EQ because addition may round.
  EXPECT_EQ(read, recorded);
  auto usage = p.token_usage(sid, "");
  ASSERT_TRUE(usage.ok() && usage->has_value());
  ASSERT_TRUE((*usage)->cost_usd);
  EXPECT_DOUBLE_EQ(*(*usage)->cost_usd, recorded[0] + recorded[1]);
}

// Every part kind OpenCode writes is read or declared its bookkeeping: the
// database OpenCode wrote reads without a note, and a kind nobody named is
// counted and said after the conversation, which reads as before. A
// compaction reads as a separator without the summary OpenCode wrote for it,
// an attached image as an image part, and a failed reply as OpenCode's
// failure.
TEST(OpenCode, PartsOfAKindNobodyNamedAreCountedAndSaid) {
  {
    Home h;
    h.env.set("XDG_DATA_HOME", (h.dir / "xdg").string());
    stdfs::create_directories(h.dir / "xdg/opencode");
    stdfs::copy_file(stdfs::path(BRINVEL_SOURCE_DIR) / "tests/fixtures/opencode/opencode.db",
                     h.dir / "xdg/opencode/opencode.db");
    auto msgs = OpenCodeProvider().read_messages("ses_d7e079ee2ffeInmVCS5Rulg4sK", "");
    ASSERT_TRUE(msgs.ok()) << msgs.error().text().shown(words_for_test());
    ASSERT_EQ(msgs->size(), 4u);
    // The note about unread parts arrives as a message with the role "system", so the absence of
    // that role means nothing was left unread.
    for (const auto& m : *msgs) EXPECT_NE(m.role, "system") << m.content;
  }
  // A one-pixel PNG, as OpenCode keeps an attached image.
  const std::string png =
      "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg==";
  // user_parts become the parts of the user message, reply is the data of the assistant message,
  // and shown lists the expected messages as "role: content".
  struct Case {
    const char* what;
    std::vector<Json> user_parts;
    Json reply;
    std::vector<std::string> shown;
  } cases[] = {
      {"as OpenCode writes them",
       {{{"type", "text"}, {"text", "fix it"}}, {{"type", "agent"}, {"name", "build"}}},
       {{"role", "assistant"}},
       {"human: fix it", "assistant: done"}},
      {"a part of a later release",
       {{{"type", "text"}, {"text", "fix it"}}, {{"type", "hologram"}}, {{"type", "hologram"}}},
       {{"role", "assistant"}},
       {"human: fix it", "assistant: done", "system: ── 未读的记录 2 条（hologram ×2） ──"}},
      {"a part with no kind",
       {{{"type", "text"}, {"text", "fix it"}}, {{"text", "what am I"}}},
       {{"role", "assistant"}},
       {"human: fix it", "assistant: done", "system: ── 未读的记录 1 条（? ×1） ──"}},
      {"an attached image and a sub-agent's task",
       {{{"type", "file"}, {"mime", "image/png"}, {"filename", "dot.png"}, {"url", png}},
        {{"type", "subtask"}, {"agent", "general"}, {"description", "count the files"}, {"prompt", "count"}}},
       {{"role", "assistant"}},
       {"human: [File: dot.png]\n[Subtask: general: count the files]", "assistant: done"}},
      {"a failed reply",
       {{{"type", "text"}, {"text", "fix it"}}},
       {{"role", "assistant"}, {"error", {{"name", "APIError"}, {"data", {{"message", "Connection refused"}}}}}},
       {"human: fix it", "assistant: done", "error: Connection refused"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OpenCodeStore s;
    s.session("ses_k", "t", "/w", 1);
    s.message("m1", "ses_k", 1, {{"role", "user"}});
    // The index serves as both id suffix and time, which keeps the parts in the order the case
    // lists them.
    for (size_t i = 0; i < c.user_parts.size(); ++i)
      s.part("p1" + std::to_string(i), "m1", "ses_k", static_cast<long long>(i), c.user_parts[i]);
    s.message("m2", "ses_k", 2, c.reply);
    // Step markers surround the reply's text in each case, and the expected lines show that they
    // are neither displayed nor counted as unread.
    s.part("p2a", "m2", "ses_k", 1, {{"type", "step-start"}});
    s.part("p2b", "m2", "ses_k", 2, {{"type", "text"}, {"text", "done"}});
    s.part("p2c", "m2", "ses_k", 3, {{"type", "step-finish"}, {"tokens", {{"input", 1}}}});
    OpenCodeProvider p;
    auto msgs = p.read_messages("ses_k", "");
    ASSERT_TRUE(msgs.ok()) << msgs.error().text().shown(words_for_test());
    std::vector<std::string> lines;
    for (const auto& m : *msgs) lines.push_back(m.role + ": " + m.content);
    EXPECT_EQ(lines, c.shown);
    // The note on unread parts and the error line are not counted: the "later release" case shows
    // three lines and still counts 2.
    EXPECT_EQ(*p.count_messages("ses_k", ""), 2u);
    // Picks the image case by its label, so renaming that label would silently skip these checks.
    if (std::string(c.what).find("image") != std::string::npos) {
      ASSERT_TRUE((*msgs)[0].parts);
      EXPECT_EQ((*msgs)[0].parts->front().kind, "image");
      EXPECT_EQ((*msgs)[0].parts->front().media_type, "image/png");
    }
  }
  // A compaction: the separator, not OpenCode's summary, and the turn after.
  OpenCodeStore s;
  s.session("ses_c", "t", "/w", 1);
  s.message("m1", "ses_c", 1, {{"role", "user"}});
  s.part("p1", "m1", "ses_c", 1, {{"type", "text"}, {"text", "first"}});
  s.message("m2", "ses_c", 2, {{"role", "assistant"}});
  s.part("p2", "m2", "ses_c", 1, {{"type", "text"}, {"text", "answer"}});
  s.message("m3", "ses_c", 3, {{"role", "user"}});
  // The user message holding this part becomes the separator, shown with the role "system". The
  // reply after it, marked with summary, is dropped.
  s.part("p3", "m3", "ses_c", 1, {{"type", "compaction"}, {"auto", false}});
  s.message("m4", "ses_c", 4, {{"role", "assistant"}, {"summary", true}});
  s.part("p4", "m4", "ses_c", 1, {{"type", "text"}, {"text", "Summary of the conversation so far"}});
  s.message("m5", "ses_c", 5, {{"role", "user"}});
  s.part("p5", "m5", "ses_c", 1, {{"type", "text"}, {"text", "after"}});
  auto msgs = OpenCodeProvider().read_messages("ses_c", "");
  ASSERT_TRUE(msgs.ok());
  std::vector<std::string> lines;
  for (const auto& m : *msgs) lines.push_back(m.role + ": " + m.content);
  EXPECT_EQ(lines, (std::vector<std::string>{"human: first", "assistant: answer",
                                             "system: " + std::string(kOpenCodeCompactionSeparator), "human: after"}));
  // A search finds what the reader shows and nothing else: neither the
  // summary nor a part left behind by a message OpenCode removed; a hit is
  // dated as the listing dates its rows.
  s.part("p6", "gone", "ses_c", 6, {{"type", "text"}, {"text", "the conversation of a removed message"}});
  // Only the JSON changes; the row's time_created column stays 5. The expected hit time can
  // therefore come only from the message's own data.
  s.exec("UPDATE message SET data = json_set(data, '$.time.created', 1797476869654) WHERE id = 'm5'");
  OpenCodeProvider p;
  auto summary = p.search_sessions("conversation", 10);
  ASSERT_TRUE(summary.ok());
  EXPECT_TRUE(summary->empty());
  auto after = p.search_sessions("after", 10);
  ASSERT_TRUE(after.ok());
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].timestamp, std::optional<std::string>(format_timestamp_ms(1797476869654)));
  // Text from before the compaction can still be found.
  EXPECT_EQ(p.search_sessions("first", 10)->size(), 1u);
}
