// The session library's commands through the program's own command table.
#include "platform/app_state.h"
#include "remote/saved_hosts.h"
#include "base/encoding.h"
#include "base/process.h"
#include "commands/harness.h"
#include "fixture.h"
#include "providers/registry.h"
#include "providers/utils.h"
#include "sessions/remote.h"
#include "sessions/state.h"

namespace brinvel::sessions_test {
namespace {

// One host's seam that records what it was asked.
class FakeRemote : public sessions::RemoteSessionLibrary {
 public:
  // Ids in the order they were deleted. The test reads this after emptying the trash to see that
  // the host's own file was asked for, not just the local row removed.
  std::vector<std::string> deleted;
  Result<bool> claude_session_exists(const std::string&, const std::string&) override { return true; }
  Result<std::optional<std::string>> claude_session_title(const std::string&) override {
    return std::optional<std::string>("remote title");
  }
  Result<std::string> read_claude_transcript(const std::string&, const std::string&) override {
    // One transcript line in the JSONL form the local files have, whatever id is asked for, so the
    // command has to parse it just as it would a local transcript.
    return user("u", std::nullopt, "t", "from the host").dump() + "\n";
  }
  Status<> delete_claude_session_file(const std::string& sid) override {
    deleted.push_back(sid);
    return ok_unit();
  }
  Result<std::vector<providers::CliSession>> scan_agent_sessions(const std::string&,
                                                                 const std::vector<std::string>&) override {
    return std::vector<providers::CliSession>{};
  }
  // A nonzero count lets a test tell an answer from this host apart from the 0 given when no host
  // is connected.
  Result<std::uint64_t> sync_remote_sessions() override { return std::uint64_t{3}; }
  Result<std::string> search_claude_transcripts_json(const std::string&, std::uint64_t) override {
    return std::string("[]");
  }
};

// The same host's agent sessions, which answer the listings; they record what
// they were asked for.
class FakeHostProviders : public providers::RemoteProviderSessions {
 public:
  // Each entry is the provider id followed by the project in brackets, so a listing of all
  // projects is recorded as "claude-code []".
  std::vector<std::string> listed;
  Result<bool> session_exists(const std::string&, const std::string&, const std::string&) override { return true; }
  Result<std::vector<providers::CliSession>> list_sessions(const std::string& provider_id,
                                                          const std::string& project) override {
    listed.push_back(provider_id + " [" + project + "]");
    providers::CliSession s;
    s.id = "new";
    s.provider_id = provider_id;
    s.project_path = "/srv/app";
    s.updated_at = "2025-01-02 03:04:05";
    return std::vector<providers::CliSession>{s};
  }
  Result<std::optional<std::string>> session_title(const std::string&, const std::string&,
                                                   const std::string&) override {
    return std::optional<std::string>();
  }
  Result<std::vector<providers::CliMessage>> read_messages(const std::string&, const std::string&,
                                                           const std::string&) override {
    return std::vector<providers::CliMessage>{};
  }
  Result<std::string> search_sessions_json(const std::string&, const std::string&, std::size_t) override {
    return std::string("[]");
  }
};

// Runs commands by name against a temporary world and a real database. The two fakes are held here
// as shared pointers so that a test can still read what they recorded after connect has handed
// them to the host registry. Session state is left out of SetUp on purpose: some tests first check
// how commands answer without it.
struct Commands : ::testing::Test {
  World w;
  testing::DispatchHarness h;
  std::shared_ptr<FakeRemote> remote = std::make_shared<FakeRemote>();
  std::shared_ptr<FakeHostProviders> host_providers = std::make_shared<FakeHostProviders>();
  std::shared_ptr<platform::AppState> state;

  void SetUp() override {
    h.served = &commands::command_table();
    // The test and the commands share this one state, so a row inserted straight through state->db
    // is visible to the next command.
    auto s = platform::open_app_database(w.dir / "data");
    ASSERT_TRUE(s.ok()) << s.error().text().shown(words_for_test());
    state = *s;
    h.app.state().manage(state);
    h.app.state().manage(providers::build_provider_registry());
    // The hosts the rows name are saved ones: an id is resolved where it is decoded.
    struct Saved : remote::SavedHosts {
      // Only h1 and h2 count as saved, so a workspace id such as remote:h1 resolves even while
      // that host has no connection. Saved and connected are separate conditions in these tests.
      Result<bool> saved(const std::string& id) const override { return id == "h1" || id == "h2"; }
    };
    h.app.state().manage<remote::SavedHosts>(std::make_shared<Saved>());
  }
  // The program's session state: the session in focus and the registry of hosts.
  void with_session_state() { sessions::register_session_state(h.app); }
  // Call with_session_state first, since the host registry is looked up in the app state and used
  // at once. Each host connected this way gets the same two fakes, so their records don't show
  // which host was asked.
  void connect(const std::string& host) {
    h.app.state().try_get<sessions::RemoteHosts>()->connect(host, {remote, host_providers});
  }
  // Returns the parsed body. A failed command is recorded as a test failure and yields a null
  // value, and the test carries on, so later checks may fail as a consequence.
  Json ok(const std::string& cmd, Json args = Json::object()) {
    auto r = h.dispatch(cmd, std::move(args));
    EXPECT_TRUE(r.ok()) << cmd << ": " << testing::describe(r);
    return r.ok() ? Json::parse(r.body) : Json();
  }
  // Returns the raw body unparsed, because some commands answer errors with a JSON object and
  // others with plain text; callers compare the exact string.
  std::string fail(const std::string& cmd, Json args = Json::object()) {
    auto r = h.dispatch(cmd, std::move(args));
    EXPECT_FALSE(r.ok()) << cmd << ": " << testing::describe(r);
    return r.body;
  }
};

// Follows one session through favourite, trash, restore and final deletion, and pins both error
// forms. The update_session errors are JSON with a code and a message, while set_session_color and
// build_session_ref give bare text.
TEST_F(Commands, SessionListTrashAndErrorForms) {
  auto s = ok("create_session", {{"input", {{"title", "x"}, {"project_path", "/p"}}}});
  auto id = s["id"].get<std::string>();
  // Blanks around an id never make another session.
  EXPECT_EQ(ok("toggle_favorite", {{"id", " " + id + " "}}), true);
  EXPECT_EQ(fail("update_session", {{"id", id}, {"input", Json::object()}}),
            R"({"code":"INVALID_INPUT","message":"参数无效: 没有要更新的字段"})");
  EXPECT_EQ(fail("update_session", {{"id", "nope"}, {"input", {{"title", "t"}}}}),
            R"({"code":"NOT_FOUND","message":"未找到: 会话 'nope' 不存在"})");
  EXPECT_EQ(fail("set_session_color", {{"id", "nope"}, {"color", "#fff"}}), "未找到: 会话 'nope' 不存在");
  ok("delete_session", {{"id", id}});
  EXPECT_EQ(ok("get_trash_count"), 1);
  EXPECT_EQ(ok("get_trash_sessions").size(), 1u);
  ok("restore_session", {{"id", id}});
  EXPECT_EQ(ok("get_trash_count"), 0);
  EXPECT_EQ(ok("permanently_delete_session", {{"id", id}}), true);
  // The row is already gone, so a repeat is reported as false rather than as an error.
  EXPECT_EQ(ok("permanently_delete_session", {{"id", id}}), false);
  EXPECT_EQ(fail("build_session_ref", {{"id", "nope"}}), "会话 nope 不存在");
}

TEST_F(Commands, SessionReferenceDecodes) {
  auto id = ok("create_session", {{"input", {{"title", "标题"}, {"project_path", "/p"}}}})["id"].get<std::string>();
  auto ref = ok("build_session_ref", {{"id", id}}).get<std::string>();
  // rfind with position 0 matches only at the start, which makes it a prefix test. The prefix is
  // 21 characters long, hence the substr(21) that follows.
  ASSERT_EQ(ref.rfind("brinvel-session://v1/", 0), 0u);
  auto b64 = ref.substr(21);
  // The payload has to survive inside a link, so the characters + and / and the = padding must not
  // appear in it.
  EXPECT_EQ(b64.find_first_of("+/="), std::string::npos);
  // Undo the URL-safe form before decoding: swap the two replaced characters back, then pad to a
  // multiple of four. A payload of 10 characters, for instance, gets two = signs.
  for (auto& c : b64) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (b64.size() % 4) b64 += '=';
  auto decoded = encoding::base64_decode_relaxed(b64);
  ASSERT_TRUE(decoded);
  auto j = Json::parse(*decoded);
  // A title outside ASCII shows that the bytes come through the encoding unharmed.
  EXPECT_EQ(j["t"], "标题");
  EXPECT_EQ(j["id"], id);
  EXPECT_EQ(j["c"], nullptr);
  EXPECT_EQ(j["cfg"], w.claude.string());
}

// Takes the same remote session through three stages: no session state, state without a connection
// to its host, and a connected host. Title, listing and cleaning answer with an empty result while
// the host is out of reach, but reading messages and deleting for good must fail, since an empty
// answer there would mislead.
TEST_F(Commands, RemoteSessionsWithoutAndWithTheSeam) {
  // A trashed Claude session of a host, in the database the commands use.
  sessions::NewSession s;
  s.id = "remote-row";
  s.title = "r";
  s.claude_session_id = "c1";
  s.workspace_id = "remote:h1";
  // Inserted directly rather than through create_session so that the row carries a fixed id and a
  // remote workspace.
  ASSERT_TRUE(sessions::db_insert_session(state->db, s).ok());
  ok("delete_session", {{"id", "remote-row"}});
  Json remote_args = {{"projectPath", "/p"}, {"claudeSessionId", "c1"}, {"workspaceId", "remote:h1"}};
  EXPECT_EQ(ok("get_claude_session_title", remote_args), nullptr);
  EXPECT_EQ(ok("list_claude_sessions", {{"workspaceId", "remote:h1"}}), Json::array());
  EXPECT_EQ(fail("read_session_messages", remote_args), "远程主机未连接");
  EXPECT_EQ(ok("clean_claude_session_thinking", remote_args), 0);
  EXPECT_EQ(ok("realign_claude_session_leaf", remote_args), nullptr);
  EXPECT_EQ(fail("permanently_delete_session", {{"id", "remote-row"}}),
            "远程主机未连接，无法彻底删除（需同步删除远端会话历史）；请先连接主机后再删除");
  // Emptying the trash skips the unreachable host's session instead of failing, and the row stays
  // in the trash so that a later attempt can finish the job.
  EXPECT_EQ(ok("empty_trash"), 0);
  EXPECT_EQ(ok("get_trash_count"), 1);

  with_session_state();
  EXPECT_EQ(ok("get_claude_session_title", remote_args), nullptr);  // still not connected
  EXPECT_EQ(ok("sync_remote_sessions", {{"hostId", "h1"}}), 0);  // nothing to add from a host not connected
  connect("h2");  // another host's connection is not this one's
  EXPECT_EQ(ok("list_claude_sessions", {{"workspaceId", "remote:h1"}}), Json::array());
  connect("h1");
  EXPECT_EQ(ok("sync_remote_sessions", {{"hostId", "h1"}}), 3);
  EXPECT_EQ(ok("check_claude_session_exists", remote_args), true);
  // The fake would return a title for any id, so this error shows that the id is checked before
  // the host is asked.
  EXPECT_EQ(fail("get_claude_session_title", {{"projectPath", "/p"}, {"claudeSessionId", "../x"}, {"workspaceId", "remote:h1"}}),
            "非法的会话 ID: ../x");
  EXPECT_EQ(ok("get_claude_session_title", remote_args), "remote title");
  // The host's Claude Code conversations are its listing of every project, in
  // the listing's own row.
  auto listed = ok("list_claude_sessions", {{"workspaceId", "remote:h1"}});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], "new");
  EXPECT_EQ(listed[0]["project_path"], "/srv/app");
  // Exactly one entry also covers the earlier listing for h1 while only h2 was connected: both
  // hosts share this fake, so a request sent to the wrong one would have left a second entry here.
  EXPECT_EQ(host_providers->listed, std::vector<std::string>{"claude-code []"});
  // This text comes only from the fake's transcript; the provider fake would have returned no
  // messages.
  auto messages = ok("read_session_messages", remote_args);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["content"], "from the host");
  EXPECT_EQ(ok("read_chat_history_blocks", remote_args)[0]["blocks"][0]["text"], "from the host");
  // The same command that gave 0 before now removes the row, because the host can be reached to
  // delete its transcript too.
  EXPECT_EQ(ok("empty_trash"), 1);
  EXPECT_EQ(remote->deleted, std::vector<std::string>{"c1"});
  // A dropped connection makes the host "not connected" again.
  h.app.state().try_get<sessions::RemoteHosts>()->disconnect("h1");
  // The title and listing fall back quietly without a connection, so reading messages is the call
  // that shows the loss.
  EXPECT_EQ(fail("read_session_messages", remote_args), "远程主机未连接");
}

TEST_F(Commands, ActiveSessionIsManagedState) {
  // Without the session state the row says what is missing instead of keeping a global.
  EXPECT_NE(fail("set_active_session", {{"sessionId", "a"}}).find("activeSession"), std::string::npos);
  with_session_state();
  auto active = h.app.state().try_get<sessions::ActiveSession>();
  ASSERT_TRUE(active);
  ok("set_active_session", {{"sessionId", "a"}});
  EXPECT_EQ(active->get(), std::optional<std::string>("a"));
  // An explicit null clears the focus and leaves no value, which is different from storing an
  // empty string.
  ok("set_active_session", {{"sessionId", nullptr}});
  EXPECT_EQ(active->get(), std::nullopt);
}

// Walks the local commands over one two-message transcript: readers, search, both HTML exports,
// checkpoints, snippets and import. The counts of 2 below come from its one user and one assistant
// line.
TEST_F(Commands, ClaudeReadersExportsAndCheckpoints) {
  w.transcript("/p", "c1", {user("u", std::nullopt, "2025-01-01T00:00:00Z", "hello"), assistant("a", "u", "t", "hi")});
  auto id = ok("create_session", {{"input", {{"title", "x"}, {"project_path", "/p"}, {"claude_session_id", "c1"}}}})["id"];
  Json args = {{"projectPath", "/p"}, {"claudeSessionId", "c1"}};
  EXPECT_EQ(ok("read_session_messages", args).size(), 2u);
  EXPECT_EQ(ok("get_archive_info", {{"claudeSessionId", "c1"}})["archived_count"], 2);
  // The transcript holds "hello" in lower case, so a hit for HELLO means that the search ignores
  // case.
  EXPECT_EQ(ok("search_sessions_content", {{"query", "HELLO"}}).size(), 1u);
  EXPECT_EQ(ok("generate_session_summary", args)["total_messages"], 2);
  // Every project's conversations, in the row a project's listing gives.
  auto all = ok("list_claude_sessions");
  ASSERT_EQ(all.size(), 1u);
  auto project = ok("list_provider_sessions", {{"providerId", "claude-code"}, {"projectPath", "/p"}});
  ASSERT_EQ(project.size(), 1u);
  project[0].erase("project_path");  // asked for a project, a row without a working folder keeps its path
  all[0].erase("project_path");
  EXPECT_EQ(all, project);
  EXPECT_EQ(all[0]["id"], "c1");
  EXPECT_EQ(all[0]["provider_id"], "claude-code");
  EXPECT_EQ(all[0]["message_count"], 2);
  EXPECT_EQ(ok("check_claude_session_exists", args), true);
  auto path = (w.dir / "s.html").string();
  ok("export_session_html", {{"projectPath", "/p"}, {"claudeSessionId", "c1"}, {"sessionTitle", "t"}, {"savePath", path}});
  EXPECT_NE(testing::read_text(path).find("hello"), std::string::npos);
  auto html2 = (w.dir / "p.html").string();
  ok("export_provider_html", {{"providerId", "claude-code"}, {"sessionRef", "c1"}, {"projectPath", "/p"},
                              {"sessionTitle", "t"}, {"savePath", html2}});
  // The provider's HTML labels the assistant with its display name, Claude Code, rather than the
  // id claude-code that was passed in.
  EXPECT_NE(testing::read_text(html2).find("role-label\">Claude Code<"), std::string::npos);
  EXPECT_EQ(fail("export_provider_html", {{"providerId", "nobody"}, {"sessionRef", "c1"}, {"projectPath", "/p"},
                                          {"sessionTitle", "t"}, {"savePath", html2}}),
            "未知的 Provider: nobody");

  auto cp = ok("create_checkpoint", {{"input", {{"session_id", id}, {"claude_session_id", "c1"}, {"project_path", "/p"}}}});
  // Snapshots sit under the app's data directory in a folder for each provider, which keeps them
  // apart from the transcripts they copy.
  EXPECT_EQ(stdfs::path(cp["snapshot_path"].get<std::string>()).parent_path(),
            w.dir / "data" / "checkpoints" / "claude-code");
  EXPECT_EQ(ok("list_checkpoints", {{"sessionId", id}}).size(), 1u);
  // Restore has to come before delete, since deleting a checkpoint also removes the snapshot that
  // a restore reads.
  ok("restore_checkpoint", {{"checkpointId", cp["id"]}});
  ok("delete_checkpoint", {{"checkpointId", cp["id"]}});

  auto snip = ok("create_snippet", {{"input", {{"title", "t"}, {"content", "c"}}}});
  ok("increment_snippet_use", {{"id", snip["id"]}});
  EXPECT_EQ(ok("list_snippets")[0]["use_count"], 1);
  EXPECT_EQ(fail("delete_snippet", {{"id", "nope"}}), "未找到: 代码片段 'nope' 不存在");

  // An imported session is an array read by position, not an object with keys, so the order of its
  // fields matters.
  auto imported = ok("import_external_sessions", {{"items", Json::parse(R"([["codex","x","/p",null,"",""]])")}});
  EXPECT_EQ(imported["added"], 1);
}

}  // namespace
}  // namespace brinvel::sessions_test

namespace brinvel::sessions_test {
namespace {

// The program's own start-up wiring: brinvel-invoke sets up the state and the
// registry as the desktop program does, then runs one command.
// The documents a person exports follow the interface's language, which the
// window stores as a setting; without it they are the program's Chinese ones.
TEST_F(Commands, ExportsFollowTheInterfaceLanguage) {
  // Messages and title are plain ASCII, so any Chinese character found in an export must come from
  // the document's own wording.
  w.transcript("/p", "c1", {user("u", std::nullopt, "2025-01-01T00:00:00Z", "hello"), assistant("a", "u", "t", "hi")});
  const auto has_han = [](const std::string& text) {
    // Stopping two bytes short of the end leaves room for a whole three-byte character. As an
    // example, 导 is E5 AF BC and is caught by its first byte, E5.
    for (std::size_t i = 0; i + 2 < text.size(); ++i) {
      const auto b = static_cast<unsigned char>(text[i]);
      if (b >= 0xE4 && b <= 0xE9) return true;  // the lead byte of U+4E00..U+9FFF
    }
    return false;
  };
  // Exports the same session in each form and returns the texts in a fixed order that the checks
  // below index: 0 is markdown, 1 full markdown, 2 HTML, 3 provider HTML and 4 provider markdown.
  // The tag goes into the file names so that one language's files don't overwrite another's.
  const auto documents = [&](const std::string& tag) {
    std::vector<std::string> out;
    for (const char* command : {"export_session_markdown", "export_session_markdown_full", "export_session_html"}) {
      auto path = (w.dir / (tag + "-" + command)).string();
      ok(command, {{"projectPath", "/p"}, {"claudeSessionId", "c1"}, {"sessionTitle", "t"}, {"savePath", path}});
      out.push_back(testing::read_text(path));
    }
    auto html = (w.dir / (tag + "-provider.html")).string();
    ok("export_provider_html", {{"providerId", "claude-code"}, {"sessionRef", "c1"}, {"projectPath", "/p"},
                                {"sessionTitle", "t"}, {"savePath", html}});
    out.push_back(testing::read_text(html));
    // This command takes no save path; it picks the file itself and returns where it is, so the
    // text is read from the path in its answer.
    out.push_back(testing::read_text(ok("export_provider_markdown_temp", {{"providerId", "claude-code"},
                                                                          {"sessionRef", "c1"},
                                                                          {"projectPath", "/p"},
                                                                          {"sessionTitle", "t"}})
                                         .get<std::string>()));
    return out;
  };
  for (const auto& doc : documents("unset")) EXPECT_TRUE(has_han(doc)) << doc.substr(0, 200);
  // The language changes within one running app, so each export has to look up the setting afresh;
  // a value kept from the first round would leave Chinese in these documents.
  ok("set_setting", {{"key", "app.language"}, {"value", "en"}});
  const auto english = documents("en");
  for (const auto& doc : english) EXPECT_FALSE(has_han(doc)) << doc;
  // Full markdown is checked for a whole line including the singular "1 session", which the search
  // for Chinese characters alone would not cover.
  EXPECT_NE(english[1].find("Source: Merged 1 session (original JSONL files)\n"), std::string::npos) << english[1];
  EXPECT_NE(english[2].find("<html lang=\"en\">"), std::string::npos);
  ok("set_setting", {{"key", "app.language"}, {"value", "zh-CN"}});
  EXPECT_NE(documents("zh")[0].find("导出工具: 岚序 Brinvel 会话导出\n"), std::string::npos);
}

// Each call to run starts a new process, so nothing carries over in memory. The created session
// can be listed by the next process only because it was stored on disk under the shared data
// directory.
TEST(InvokeBinary, SessionCommandsThroughTheRealSetup) {
  World w;
  auto run = [&](const std::string& cmd, const std::string& args) {
    process::Command c(std::string(BRINVEL_BIN_DIR) + "/brinvel-invoke", {cmd, args});
    // Pointing home, data, Claude configuration and temporary files into the test's own directory
    // keeps the program away from the real sessions of whoever runs the tests, and keeps the
    // expected count at exactly one.
    c.env["HOME"] = (w.dir / "home").string();
    c.env["XDG_DATA_HOME"] = (w.dir / "xdg").string();
    c.env["CLAUDE_CONFIG_DIR"] = w.claude.string();
    c.env["TMPDIR"] = (w.dir / "tmp").string();
    process::RunOptions o;
    o.timeout = std::chrono::milliseconds(30000);
    auto r = process::run(c, o);
    EXPECT_TRUE(r.ok());
    // A process that could not be run is recorded as a failure and gives an empty output, so the
    // caller's next check decides whether the test goes on.
    return r.ok() ? *r : process::RunOutput{};
  };
  w.transcript("/p", "c1", {user("u", std::nullopt, "2025-01-01T00:00:00Z", "Hello from the transcript")});
  auto created = run("create_session", R"({"input":{"title":"x","project_path":"/p","claude_session_id":"c1"}})");
  ASSERT_TRUE(created.status.success()) << created.err;
  auto listed = run("list_sessions", "{}");
  EXPECT_EQ(Json::parse(listed.out).size(), 1u);
  auto hits = run("search_sessions_content", R"({"query":"HELLO"})");
  ASSERT_TRUE(hits.status.success()) << hits.err;
  EXPECT_EQ(Json::parse(hits.out)[0]["session_id"], "c1");
  auto refused = run("update_session", R"({"id":"x","input":{}})");
  // Outside the app a refused command shows up as an unsuccessful exit status, with the error code
  // on standard error rather than in the normal output.
  EXPECT_FALSE(refused.status.success());
  EXPECT_NE(refused.err.find("INVALID_INPUT"), std::string::npos);
}

}  // namespace
}  // namespace brinvel::sessions_test
