// The readers of what the host's scripts print: the transcript listing, the
// marker-delimited scans of Claude Code and Codex, and the head of a
// transcript as the sync reads it. The real host is driven by
// tests/scripts/ssh_sessions_real.sh.
#include <gtest/gtest.h>

#include <fstream>

#include "../providers/agents/fixtures.h"
#include "providers/codebuddy/provider.h"
#include "providers/gemini/provider.h"
#include "providers/grok/provider.h"
#include "providers/kimi_code/provider.h"
#include "providers/opencode/provider.h"
#include "providers/pi/provider.h"
#include "remote/local_shell.h"
#include "sessions/remote_library.h"

namespace brinvel::sessions {
namespace {

TEST(RemoteClaudeListing, ReadsTimesFoldersAndIdsAndSkipsWhatIsNoTranscript) {
  auto list = parse_claude_listing(
      "1734190000.5 -srv-app/abc-1.jsonl\n"
      "1734190001 -srv-lib/def_2.jsonl\r\n"
      "1734190002.1 -srv-app/notes.txt\n"
      "1734190003.1 loose.jsonl\n"
      "garbage\n"
      "\n");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].session_id, "abc-1");
  EXPECT_EQ(list[0].project, "-srv-app");
  EXPECT_EQ(list[0].last_modified, "1734190000");
  EXPECT_EQ(list[1].session_id, "def_2");
  EXPECT_EQ(list[1].last_modified, "1734190001");
}

TEST(RemoteClaudeScan, KeepsSessionsWithAWorkingDirectoryAndAUserMessage) {
  const std::string user = R"({"type":"user","message":{"role":"user","content":"fix the parser"},"cwd":"/srv/app"})";
  const std::string out =
      "noise before\n"
      "===CCSESS===\nFILE:/h/.claude/projects/-srv-app/s1.jsonl\nMTIME:1734190000\n"
      "CWD:\"cwd\":\"/srv/app\"\n---BODY---\n" + user + "\n"
      // No working directory: skipped.
      "===CCSESS===\nFILE:/h/.claude/projects/-x/s2.jsonl\nMTIME:1\nCWD:\n---BODY---\n" + user + "\n"
      // Only a summary, no user text: skipped.
      "===CCSESS===\nFILE:/h/.claude/projects/-x/s3.jsonl\nMTIME:1\nCWD:\"cwd\": \"/x\"\n---BODY---\n"
      "{\"type\":\"summary\",\"summary\":\"s\"}\n"
      // No body marker: skipped.
      "===CCSESS===\nFILE:/h/s4.jsonl\n";
  auto list = parse_remote_claude_scan(out);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "s1");
  EXPECT_EQ(list[0].provider_id, "claude-code");
  EXPECT_EQ(list[0].project_path, "/srv/app");
  EXPECT_EQ(list[0].file_path, "/h/.claude/projects/-srv-app/s1.jsonl");
  EXPECT_FALSE(list[0].created_at.empty());
  EXPECT_EQ(list[0].created_at, list[0].updated_at);
}

TEST(RemoteCodexScan, TakesTheIdFromTheFileNameAndFiltersByProject) {
  const std::string id = "0199a213-81c0-7800-8aa1-bbab2a035a53";
  const std::string out = "===CXSESS===\nFILE:/h/.codex/sessions/2025/01/02/rollout-2025-01-02T10-00-00-" + id +
                          ".jsonl\nMTIME:1734190000\nCWD:\"cwd\":\"C:\\\\work\\\\app\\\\\"\n"
                          "TS:\"timestamp\":\"2025-01-02T10:00:00Z\"\n---BODY---\n\n"
                          "===CXSESS===\nFILE:/h/.codex/sessions/rollout-x.jsonl\nMTIME:1\nCWD:\n---BODY---\n";
  auto all = parse_remote_codex_scan(out, std::nullopt);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id, id);
  EXPECT_EQ(all[0].provider_id, "codex");
  EXPECT_NE(all[0].created_at, all[0].updated_at);
  // Backslashes and a trailing separator still name the same project.
  EXPECT_EQ(parse_remote_codex_scan(out, std::string("C:/work/app")).size(), 1u);
  EXPECT_TRUE(parse_remote_codex_scan(out, std::string("/elsewhere")).empty());
}

TEST(RemoteTranscriptHead, FindsTheDirectoryAndTheTitleTheSyncUses) {
  struct Case {
    std::string head;
    std::optional<std::string> cwd, title;
  };
  const Case cases[] = {
      {R"({"type":"summary","summary":"  A summary  "})"
       "\n"
       R"({"type":"user","cwd":"/a","message":{"content":"later"}})",
       "/a", "A summary"},
      // Content blocks: an image first, then the text block gives the title (cut to 40 characters).
      {R"({"type":"user","cwd":"/b","message":{"content":[{"type":"image"},{"type":"text","text":"一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十XYZ"}]}})",
       "/b", "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十"},
      // Tool results only: no title; not JSON and blank lines are skipped.
      {"not json\n\n" R"({"type":"user","cwd":"/c","message":{"content":[{"type":"tool_result"}]}})", "/c",
       std::nullopt},
      {R"({"type":"user","message":{"content":"no directory"}})", std::nullopt, "no directory"},
  };
  for (const auto& c : cases) {
    auto h = read_transcript_head(c.head);
    EXPECT_EQ(h.cwd, c.cwd) << c.head;
    EXPECT_EQ(h.title, c.title) << c.head;
  }
}

// Each agent's session is found where the agent keeps it on the host (a
// local `sh` with its own HOME stands in for the host); a missing one, an
// unsafe reference and an agent without a store on hosts answer false.
TEST(RemoteProviderExistence, FindsEachAgentsSessionInItsOwnStore) {
  testing::TempDir home;
  auto put = [&](const std::string& rel, const std::string& body) {
    auto path = home.path() / rel;
    stdfs::create_directories(path.parent_path());
    std::ofstream(path) << body;
  };
  const std::string id = "0199a213-81c0-7800-8aa1-bbab2a035a53";
  put(".claude/projects/-srv-app/cc-1.jsonl", "{}\n");
  put(".codex/sessions/2025/01/02/rollout-2025-01-02T10-00-00-" + id + ".jsonl", "{}\n");
  put(".grok/sessions/p/gk-1/summary.json", "{}");
  put(".kimi-code/sessions/p/km-1/agents/main/wire.jsonl", "{}\n");
  put(".kimi-code/sessions/p/km-2/notes.txt", "");  // no wire file: not a session
  put(".codebuddy/projects/p/cb-1.jsonl", "{}\n");
  put(".pi/agent/sessions/p/pi-1.jsonl", "{}\n");
  put(".gemini/tmp/hash/chats/session-1.json", "{\"sessionId\": \"gm-1\"}");
  put(".gemini/antigravity-cli/brain/ag-1/.system_generated/logs/transcript.jsonl", "{}\n");
  auto host = shell_remote_host(std::make_shared<testing::LocalShell>(home.path()), "h", nullptr);
  struct Case {
    std::string agent, ref, project;
    bool found;
  };
  const Case cases[] = {
      {"claude-code", "cc-1", "/srv/app", true}, {"claude-code", "cc-1", "/elsewhere", false},
      {"codex", id, "", true},                     {"codex", "0000", "", false},
      {"grok", "gk-1", "", true},                  {"kimi-code", "km-1", "", true},
      {"kimi-code", "km-2", "", false},            {"codebuddy", "cb-1", "", true},
      {"pi", "pi-1", "", true},                    {"gemini", "gm-1", "", true},
      {"gemini", "gm-2", "", false},               {"antigravity", "ag-1", "", true},
      {"codex", "a'b", "", false},                 {"grok", "*", "", false},
      {"claude-code", "../cc-1", "/srv/app", false}, {"unknown-agent", "cc-1", "", false},
  };
  for (const auto& c : cases) {
    auto r = host.provider_sessions->session_exists(c.agent, c.ref, c.project);
    ASSERT_TRUE(r.ok()) << c.agent << " " << r.error().text();
    EXPECT_EQ(*r, c.found) << c.agent << " " << c.ref;
  }
}

// CodeBuddy and Gemini keep one folder per project on the host: its files
// are listed newest first, Gemini's named by the session id inside them.
TEST(RemoteProviderListing, ListsAProjectsFolderOfCodeBuddyAndGemini) {
  testing::TempDir home;
  const std::string project = "/srv/it's app";
  auto put = [&](const stdfs::path& rel, const std::string& body, int age) {
    auto path = home.path() / rel;
    stdfs::create_directories(path.parent_path());
    std::ofstream(path) << body;
    stdfs::last_write_time(path, stdfs::file_time_type::clock::now() - std::chrono::hours(age));
  };
  const stdfs::path cb = stdfs::path(".codebuddy/projects") / providers::codebuddy_project_dir_name(project);
  put(cb / "older.jsonl", "{}\n", 2);
  put(cb / "newer.jsonl", "{}\n", 1);
  put(cb / "notes.txt", "", 0);
  put(".codebuddy/projects/other/elsewhere.jsonl", "{}\n", 0);
  const stdfs::path gm = stdfs::path(".gemini/tmp") / providers::gemini_project_hash(project) / "chats";
  put(gm / "session-a.json", "{\"sessionId\": \"gm-inside\", \"messages\": []}", 1);
  put(gm / "session-b.json", "{\"messages\": []}", 2);
  auto host = shell_remote_host(std::make_shared<testing::LocalShell>(home.path()), "h", nullptr);
  auto ids = [&](const std::string& agent, const std::string& where) {
    auto r = host.provider_sessions->list_sessions(agent, where);
    EXPECT_TRUE(r.ok()) << agent << " " << r.error().text();
    std::vector<std::string> out;
    for (const auto& s : r.value_or({})) {
      EXPECT_EQ(s.project_path, where);
      EXPECT_EQ(s.provider_id, agent);
      out.push_back(s.id);
    }
    return out;
  };
  EXPECT_EQ(ids("codebuddy", project), (std::vector<std::string>{"newer", "older"}));
  EXPECT_EQ(ids("gemini", project), (std::vector<std::string>{"gm-inside", "session-b"}));
  EXPECT_TRUE(ids("codebuddy", "/no/such/project").empty());
  EXPECT_TRUE(ids("gemini", "/no/such/project").empty());
}

// The title of an agent's session on the host comes from the file the agent
// keeps for it, by the agent's own rule; a session that is not there has none,
// and an id that is no plain name is refused.
TEST(RemoteProviderTitles, ReadEachAgentsTitleFromItsFileOnTheHost) {
  testing::TempDir home;
  auto put = [&](const std::string& rel, const std::string& body) {
    auto path = home.path() / rel;
    stdfs::create_directories(path.parent_path());
    std::ofstream(path) << body;
  };
  put(".codebuddy/projects/p/cb-1.jsonl",
      "{\"type\":\"message\",\"role\":\"user\",\"content\":[{\"type\":\"input_text\",\"text\":\"tidy the codebuddy config\"}]}\n");
  put(".gemini/tmp/hash/chats/session-1.json",
      "{\n  \"sessionId\": \"gm-1\",\n  \"messages\": [{\"type\": \"user\", \"content\": \"explain gemini\\nmore\"}]\n}\n");
  put(".grok/sessions/p/gk-1/summary.json", "{\"title\": \"\"}");
  put(".grok/sessions/p/gk-1/updates.jsonl",
      "{\"params\":{\"update\":{\"sessionUpdate\":\"user_message_chunk\",\"content\":{\"text\":\"grok this\"}}}}\n");
  put(".kimi-code/sessions/p/km-1/agents/main/wire.jsonl",
      "{\"type\":\"turn.begin\"}\n{\"type\":\"turn.prompt\",\"input\":[{\"type\":\"text\",\"text\":\"kimi prompt\"}]}\n");
  auto host = shell_remote_host(std::make_shared<testing::LocalShell>(home.path()), "h", nullptr);
  struct Case {
    std::string agent, ref;
    std::optional<std::string> title;
  };
  const Case cases[] = {
      {"codebuddy", "cb-1", "tidy the codebuddy config"}, {"gemini", "gm-1", "explain gemini"},
      {"grok", "gk-1", "grok this"},                     {"kimi-code", "km-1", "kimi prompt"},
      {"codebuddy", "cb-2", std::nullopt},               {"grok", "gk-2", std::nullopt},
      {"antigravity", "ag-1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = host.provider_sessions->session_title(c.agent, c.ref, "/p");
    ASSERT_TRUE(r.ok()) << c.agent << " " << r.error().text();
    EXPECT_EQ(*r, c.title) << c.agent << " " << c.ref;
  }
  auto bad = host.provider_sessions->session_title("kimi-code", "a/b", "/p");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "非法的会话 ID: a/b");
}


// Grok, Kimi Code and Pi: the host's listing of a project names the sessions
// the local reader lists on the same store, newest first, and leaves out the
// other projects' sessions and what is no session.
TEST(RemoteProviderListing, GrokKimiAndPiListWhatTheLocalReaderListsOnTheSameStore) {
  test2::Home h;
  const std::string project = "/srv/it's app";
  const stdfs::path home = h.home();
  auto put = [&](const stdfs::path& rel, const std::string& body, std::time_t mtime) {
    test2::put(home / rel, body);
    test2::set_mtime(home / rel, mtime);
  };
  // Grok: one folder per session, its summary naming the working directory.
  put(".grok/sessions/g1/dir-a/summary.json",
      Json{{"info", {{"sessionId", "gk-a"}, {"cwd", project}}}, {"title", "Grok A"}}.dump(), 1769850300);
  put(".grok/sessions/g1/dir-b/summary.json", Json{{"cwd", project + "/"}, {"updated_at", 1769850400}}.dump(),
      1769850400);
  put(".grok/sessions/g2/dir-c/summary.json", Json{{"cwd", "/elsewhere"}}.dump(), 1769850500);
  put(".grok/sessions/g2/dir-d/notes.txt", "", 1769850600);
  test2::set_mtime(home / ".grok/sessions/g1/dir-a", 1769850300);
  test2::set_mtime(home / ".grok/sessions/g1/dir-b", 1769850400);
  // Kimi Code: the index names each session's folder and working directory.
  const auto kimi = home / ".kimi-code";
  auto wire = [](const std::string& text) {
    return Json{{"type", "turn.prompt"}, {"time", 1769850307000LL},
                {"input", Json::array({{{"type", "text"}, {"text", text}}})}}
        .dump();
  };
  put(".kimi-code/sessions/w/km-a/agents/main/wire.jsonl", wire("first") + "\n", 1769850300);
  put(".kimi-code/sessions/w/km-b/agents/main/wire.jsonl", wire("second") + "\n", 1769850400);
  put(".kimi-code/sessions/o/km-c/agents/main/wire.jsonl", wire("other") + "\n", 1769850500);
  put(".kimi-code/session_index.jsonl",
      Json{{"sessionId", "km-a"}, {"sessionDir", (kimi / "sessions/w/km-a").string()}, {"workDir", project}}.dump() +
          "\n" +
          Json{{"sessionId", "km-b"}, {"sessionDir", (kimi / "sessions/w/km-b").string()}, {"workDir", project + "/"}}
              .dump() +
          "\n" +
          Json{{"sessionId", "km-c"}, {"sessionDir", (kimi / "sessions/o/km-c").string()}, {"workDir", "/elsewhere"}}
              .dump() +
          "\nnot json\n",
      1769850600);
  // Pi: "<time>_<id>.jsonl" in the project's folder, a session header first.
  const stdfs::path pi = stdfs::path(".pi/agent/sessions") / providers::pi_project_dir_name(project);
  auto pi_session = [&](const std::string& id, const std::string& cwd, const std::string& prompt) {
    return Json{{"type", "session"}, {"id", id}, {"cwd", cwd}, {"timestamp", "2026-01-31T09:05:07.000Z"}}.dump() +
           "\n" +
           Json{{"type", "message"}, {"timestamp", "2026-01-31T09:05:08Z"},
                {"message", {{"role", "user"}, {"content", prompt}}}}
               .dump() +
           "\n";
  };
  put(pi / "2026-01-31T09-05-07-000Z_pi-a.jsonl", pi_session("pi-a", project, "pi first"), 1769850300);
  put(pi / "2026-01-31T09-06-07-000Z_pi-b.jsonl", pi_session("pi-b", project, "pi second"), 1769850400);
  put(pi / "notes.txt", "", 1769850500);

  auto host = shell_remote_host(std::make_shared<testing::LocalShell>(home), "h", nullptr);
  const std::pair<std::string, std::unique_ptr<providers::CliProvider>> agents[] = {
      {"grok", std::make_unique<providers::GrokProvider>()},
      {"kimi-code", std::make_unique<providers::KimiCodeProvider>()},
      {"pi", std::make_unique<providers::PiProvider>()},
  };
  for (const auto& [agent, local_reader] : agents) {
    auto local = local_reader->list_sessions(project);
    auto remote = host.provider_sessions->list_sessions(agent, project);
    ASSERT_TRUE(local.ok() && remote.ok()) << agent;
    std::vector<std::string> local_ids, remote_ids;
    for (const auto& s : *local) local_ids.push_back(s.id);
    for (const auto& s : *remote) {
      remote_ids.push_back(s.id);
      EXPECT_EQ(s.provider_id, agent);
      EXPECT_EQ(s.project_path, project);
      EXPECT_FALSE(s.updated_at.empty()) << agent;
    }
    EXPECT_EQ(local_ids.size(), 2u) << agent;
    EXPECT_EQ(remote_ids, local_ids) << agent;
    auto none = host.provider_sessions->list_sessions(agent, "/no/such/project");
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty()) << agent;
    // Each listed session is found on the host by its id.
    for (const auto& id : remote_ids) EXPECT_TRUE(*host.provider_sessions->session_exists(agent, id, project)) << id;
  }
  auto grok = *host.provider_sessions->list_sessions("grok", project);
  EXPECT_EQ(grok[1].title, "Grok A");
  // Pi's digest is the header line: its time is the session's start.
  auto pis = *host.provider_sessions->list_sessions("pi", project);
  EXPECT_EQ(pis[0].created_at, (*agents[2].second->list_sessions(project))[0].created_at);
}

// What the readers of the other agents' digests keep and drop.
TEST(RemoteProviderListing, DigestsOfAntigravityKimiAndOpenCodeAreReadAsTheirStoresMeanThem) {
  const std::string head = R"({"step_index":2,"type":"PLANNER_RESPONSE","content":"ok","created_at":"later"})"
                           "\n"
                           R"({"step_index":1,"type":"USER_INPUT","content":"<USER_REQUEST>fix it</USER_REQUEST>",)"
                           R"("created_at":"2026-01-31 09:05:07"})"
                           "\n{\"step_index\":3,\"ty";
  const std::string agy = "===AGSESS===\nID:ag-1\nMTIME:1769850307\nCOUNT:2\n---WS---\nfile:///srv/my%20app/\n---HEAD---\n" +
                          head + "\n===AGSESS===\nID:ag-2\nMTIME:1\nCOUNT:x\n---WS---\n\n---HEAD---\n" + head +
                          "\n===AGSESS===\nID:ag-3\nMTIME:1\nCOUNT:1\n---WS---\nfile:///elsewhere\n---HEAD---\n";
  auto list = parse_remote_antigravity_listing(agy, "/srv/my app");
  ASSERT_EQ(list.size(), 1u);  // no workspace line, another workspace: dropped
  EXPECT_EQ(list[0].id, "ag-1");
  EXPECT_EQ(list[0].title, "fix it");
  EXPECT_EQ(list[0].created_at, "2026-01-31 09:05:07");  // the first step by index
  EXPECT_EQ(list[0].message_count, 2u);

  // A Kimi index line cut by the byte window, or a session without a wire time, is left out.
  const std::string kimi =
      "===KIMIIDX===\nId\":\"cut\",\"workDir\":\"/w\"}\n"
      R"({"sessionId":"k1","sessionDir":"/h/.kimi-code/sessions/w/k1","workDir":"/w/"})"
      "\n"
      R"({"sessionId":"k2","sessionDir":"/h/.kimi-code/sessions/w/k2","workDir":"/w"})"
      "\n"
      R"({"sessionId":"k3","sessionDir":"/h/.kimi-code/sessions/w/k3","workDir":"/w"})"
      "\n===KIMIMTIME===\n1769850400.5 /h/.kimi-code/sessions/w/k2/agents/main/wire.jsonl\n"
      "1769850300.1 /h/.kimi-code/sessions/w/k1/agents/main/wire.jsonl\nbroken\n";
  std::vector<std::string> ids;
  for (const auto& s : parse_remote_kimi_listing(kimi, "/w")) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"k2", "k1"}));

  // An export cut right after the info member and its comma is still read.
  const std::string oc =
      "===OCSESS===\n{\n  \"info\": {\"id\": \"ses_1\", \"directory\": \"/w\", \"title\": \"Fix\", "
      "\"time\": {\"created\": 1769850307000, \"updated\": 1769850309000}},\n"
      "===OCSESS===\n{\"info\": {\"id\": \"ses_2\", \"title\": \"\", \"time\": {\"created\": 1769850307000}}}\n"
      "===OCSESS===\nnot json\n===OCSESS===\n{\"info\": {\"id\": 5}}\n";
  auto sessions = parse_remote_opencode_exports(oc);
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].id, "ses_1");
  EXPECT_EQ(sessions[0].project_path, "/w");
  EXPECT_EQ(sessions[0].title, "Fix");
  EXPECT_NE(sessions[0].created_at, sessions[0].updated_at);
  EXPECT_EQ(sessions[1].title, std::nullopt);
  EXPECT_EQ(sessions[1].created_at, sessions[1].updated_at);
  EXPECT_EQ(providers::opencode_session_ids("Session ID  Title\nses_a  one\nses_  none\n2026-01-01 ses_b\n  ses_c\tx\n"),
            (std::vector<std::string>{"ses_a", "ses_c"}));
}

// OpenCode answers through its own program on the host, found on the PATH the
// probe gave; the ids are compared, never put into the command.
TEST(RemoteProviderListing, OpenCodeIsAskedThroughItsProgramOnTheProbedPath) {
  testing::TempDir home;
  const auto bin = home.path() / "tools";
  stdfs::create_directories(bin);
  testing::write_script(bin / "opencode",
                        "#!/bin/sh\n"
                        "case \"$1\" in\n"
                        "  session) printf 'Session ID                      Title\\n"
                        "ses_new  Newest\\nses_old  Older\\nses_3 a\\nses_4 b\\n' ;;\n"
                        "  export) printf '{\\n  \"info\": {\"id\": \"%s\", \"directory\": \"/w\", \"title\": \"T %s\"},\\n"
                        "  \"messages\": [\\n  ]\\n}\\n' \"$2\" \"$2\" ;;\n"
                        "esac\n");
  auto env = [&]() -> std::optional<RemoteToolEnv> { return RemoteToolEnv{bin.string() + ":/usr/bin:/bin", {}}; };
  auto host = shell_remote_host(std::make_shared<testing::LocalShell>(home.path()), "h", nullptr, env);
  auto list = host.provider_sessions->list_sessions("opencode", "/ignored");
  ASSERT_TRUE(list.ok()) << list.error().text();
  std::vector<std::string> titles;
  for (const auto& s : *list) titles.push_back(s.title.value_or(""));
  EXPECT_EQ(titles, (std::vector<std::string>{"T ses_new", "T ses_old", "T ses_3"}));
  EXPECT_TRUE(*host.provider_sessions->session_exists("opencode", "ses_old", ""));
  EXPECT_FALSE(*host.provider_sessions->session_exists("opencode", "ses_ol", ""));
  EXPECT_FALSE(*host.provider_sessions->session_exists("opencode", "ses_old'; touch x; '", ""));
  // Without the probe's PATH the program is not found: nothing is listed.
  auto bare = shell_remote_host(std::make_shared<testing::LocalShell>(home.path()), "h", nullptr);
  EXPECT_TRUE(bare.provider_sessions->list_sessions("opencode", "/w")->empty());
}

}  // namespace
}  // namespace brinvel::sessions
