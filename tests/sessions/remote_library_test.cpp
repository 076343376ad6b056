// The readers of what the host's scripts print (the transcript listing, the
// marker-delimited scan of Codex) and the host's seams over a local shell.
// The real host is driven by tests/scripts/ssh_sessions_real.sh.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "../providers/agents/fixtures.h"
#include "../providers/agents/search_stores.h"
#include "agents/agent.h"
#include "base/encoding.h"
#include "base/time_text.h"
#include "providers/antigravity/provider.h"
#include "providers/claude_code/provider.h"
#include "providers/codebuddy/provider.h"
#include "providers/codex/provider.h"
#include "providers/gemini/provider.h"
#include "providers/grok/provider.h"
#include "providers/kimi_code/provider.h"
#include "providers/opencode/provider.h"
#include "providers/pi/provider.h"
#include "providers/utils.h"
#include "remote/local_shell.h"
#include "sessions/fixture.h"
#include "sessions/discovery.h"
#include "sessions/host_transcripts.h"
#include "sessions/remote_library.h"

namespace brinvel::sessions {
namespace {

// The listing's NUL-separated records: the host's root, the folders looked
// into, and each transcript with its size and time (nanoseconds from GNU
// find, seconds from stat); a name with a blank or a line feed survives, a
// record that does not read, a file of a folder not announced, a name that
// could lead elsewhere or is no transcript is skipped.
TEST(RemoteClaudeListing, ReadsFoldersNamesTimesAndSizesAndSkipsWhatIsNoTranscript) {
  using namespace std::string_literals;
  auto l = parse_host_transcript_listing(
      "/home/u/.claude/projects\0"
      "d -srv-my app\0f 123 17.5000000000 ./-srv-my app/abc-1.jsonl\0"
      "d -srv-new\nline\0f 6 1734190001 ./-srv-new\nline/def_2.jsonl\0"
      "f 6 5 ./-srv-new\nline/notes.txt\0f 7 8 ./-srv-other/x.jsonl\0f x 5 ./-srv-my app/y.jsonl\0"
      "f 1 2.x ./-srv-my app/z.jsonl\0f 9 9 ./-srv-my app/../w.jsonl\0d ..\0garbage\0"s);
  EXPECT_EQ(l.root, "/home/u/.claude/projects");
  EXPECT_EQ(l.folders, (std::vector<std::string>{"-srv-my app", "-srv-new\nline"}));
  ASSERT_EQ(l.files.size(), 2u);
  EXPECT_EQ(l.files[0].folder, "-srv-my app");
  EXPECT_EQ(l.files[0].name, "abc-1.jsonl");
  EXPECT_EQ(l.files[0].size, 123u);
  EXPECT_EQ(l.files[0].mtime_ns, 17'500'000'000);
  EXPECT_EQ(l.files[1].folder, "-srv-new\nline");
  EXPECT_EQ(l.files[1].mtime_ns, 1734190001'000'000'000);
  EXPECT_TRUE(parse_host_transcript_listing("").files.empty());
}

// The host's transcript files listed, read and deleted by the helpers the
// library uses, on a host stood in by a local `sh` with its own HOME: a
// missing folder lists nothing, names that could lead elsewhere and ids that
// are no plain name are refused before any command runs.
TEST(RemoteClaudeFiles, ListReadAndDeleteTheHostsTranscripts) {
  testing::TempDir home;
  auto shell = std::make_shared<testing::LocalShell>(home.path());
  HostTranscripts transcripts(shell, "h");
  auto empty = transcripts.list_all();
  ASSERT_TRUE(empty.ok()) << empty.error().text().shown(words_for_test());
  EXPECT_TRUE(empty->files.empty());

  const auto projects = home.path() / ".claude/projects";
  const std::string id = "0f1e2d3c-aaaa-4bbb-8ccc-123456789abc";
  const std::string transcript = "{\"a\":1}\n\xff raw bytes\n";
  test2::put(projects / "-srv-my app" / (id + ".jsonl"), transcript);
  test2::set_mtime(projects / "-srv-my app" / (id + ".jsonl"), 1769850300);
  test2::put(projects / "-srv-lib" / (id + ".jsonl"), "{}\n");
  test2::put(projects / "-srv-lib" / "other-1.jsonl", "{}\n");
  test2::put(projects / "-srv-lib" / "notes.txt", "x");
  test2::put(home.path() / "outside.jsonl", "secret");

  auto listed = transcripts.list_all();
  ASSERT_TRUE(listed.ok()) << listed.error().text().shown(words_for_test());
  EXPECT_EQ(listed->root, stdfs::canonical(projects).string());
  std::vector<std::string> names;
  for (const auto& f : listed->files) names.push_back(f.folder + "/" + f.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"-srv-lib/" + id + ".jsonl", "-srv-lib/other-1.jsonl",
                                              "-srv-my app/" + id + ".jsonl"}));
  for (const auto& f : listed->files)
    if (f.folder == "-srv-my app") {
      EXPECT_EQ(f.mtime_ns, 1769850300'000'000'000);
      EXPECT_EQ(f.size, transcript.size());
    }

  struct Read {
    std::string dir, file;
    std::optional<std::string> text;  // none: absent
    std::string error;                // non-empty: refused with it
  };
  const Read reads[] = {
      {"-srv-my app", id + ".jsonl", transcript, ""},
      {"-srv-lib", "none.jsonl", std::nullopt, ""},
      {"..", "outside.jsonl", std::nullopt, "非法的项目/文件名"},
      {"-srv-lib", "../../../outside.jsonl", std::nullopt, "非法的项目/文件名"},
      {"-srv-lib", "a/b.jsonl", std::nullopt, "非法的项目/文件名"},
      {"$(touch pwned)", "x.jsonl", std::nullopt, ""},
  };
  for (const auto& c : reads) {
    auto r = read_remote_claude_project_file(*shell, c.dir, c.file);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << c.dir << "/" << c.file;
      EXPECT_EQ(r.error().text().shown(words_for_test()), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
    EXPECT_EQ(*r, c.text) << c.dir << "/" << c.file;
  }
  EXPECT_FALSE(stdfs::exists(home.path() / "pwned"));

  for (const std::string bad : {"", "a_b", "a/b", "*", "a'b", "../x"}) {
    auto r = delete_remote_session_file(*shell, bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().text().shown(words_for_test()), "非法的会话 ID: " + bad);
  }
  ASSERT_TRUE(delete_remote_session_file(*shell, id).ok());
  ASSERT_TRUE(delete_remote_session_file(*shell, "not-there").ok());
  EXPECT_FALSE(stdfs::exists(projects / "-srv-my app" / (id + ".jsonl")));
  EXPECT_FALSE(stdfs::exists(projects / "-srv-lib" / (id + ".jsonl")));
  EXPECT_TRUE(stdfs::exists(projects / "-srv-lib" / "other-1.jsonl"));
  EXPECT_TRUE(stdfs::exists(home.path() / "outside.jsonl"));
}

TEST(RemoteCodexScan, TakesTheIdFromTheFileNameAndFiltersByProject) {
  const std::string id = "0199a213-81c0-7800-8aa1-bbab2a035a53";
  // The script prints each file's name in base64 (a name may hold a line feed).
  auto file = [](const std::string& path) { return "FILE:" + encoding::base64_encode(path) + "\n"; };
  const std::string out = "===CXSESS===\n" + file("/h/.codex/sessions/2025/01/02/rollout-2025-01-02T10-00-00-" + id +
                                                   ".jsonl") +
                          "MTIME:1734190000\nCWD:\"cwd\":\"C:\\\\work\\\\app\\\\\"\n"
                          "TS:\"timestamp\":\"2025-01-02T10:00:00Z\"\n---BODY---\n\n"
                          "===CXSESS===\n" + file("/h/.codex/sessions/rollout-x.jsonl") +
                          "MTIME:1\nCWD:\n---BODY---\n"
                          "===CXSESS===\n" + file("/h/.codex/sessions/rollout-2025-01-03T10-00-00-" + id + ".jsonl") +
                          "MTIME:1734190000\nCWD:\"cwd\":\"/srv\"\nTS:\n---BODY---\n";
  auto all = parse_remote_codex_scan(out, std::nullopt);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, id);
  EXPECT_EQ(all[0].provider_id, "codex");
  EXPECT_EQ(all[0].created_at, time_text::local(*providers::parse_rfc3339("2025-01-02T10:00:00Z")));
  EXPECT_NE(all[0].created_at, all[0].updated_at);
  // A session that recorded no time of its own is dated by its file.
  EXPECT_EQ(all[1].created_at, time_text::local(1734190000));
  // Backslashes and a trailing separator still name the same project.
  EXPECT_EQ(parse_remote_codex_scan(out, std::string("C:/work/app")).size(), 1u);
  EXPECT_TRUE(parse_remote_codex_scan(out, std::string("/elsewhere")).empty());
}

// Each agent's session is found where the agent keeps it on the host (a
// local `sh` with its own HOME stands in for the host): below the home
// folder, and where the host's shell moves the agent's home with its
// variable. A missing one, an unsafe reference and an agent without a store
// on hosts answer false.
TEST(RemoteProviderExistence, FindsEachAgentsSessionInItsOwnStore) {
  const std::string id = "0199a213-81c0-7800-8aa1-bbab2a035a53";
  // Each file below its agent's home.
  const std::pair<const agents::Agent*, std::string> files[] = {
      {&agents::kClaude, "projects/-srv-app/cc-1.jsonl"},
      {&agents::kCodex, "sessions/2025/01/02/rollout-2025-01-02T10-00-00-" + id + ".jsonl"},
      {&agents::kGrok, "sessions/p/gk-1/summary.json"},
      {&agents::kKimiCode, "sessions/p/km-1/agents/main/wire.jsonl"},
      {&agents::kKimiCode, "sessions/p/km-2/notes.txt"},  // no wire file: not a session
      {&agents::kCodeBuddy, "projects/p/cb-1.jsonl"},
      {&agents::kPi, "sessions/p/pi-1.jsonl"},
      {&agents::kGemini, "tmp/hash/chats/session-1.json"},
      {&agents::kAntigravity, "brain/ag-1/.system_generated/logs/transcript.jsonl"},
  };
  std::vector<std::string> variables;
  for (const auto* a : agents::kAll)
    if (a->home_var) variables.push_back(a->home_var);
  for (const bool moved : {false, true}) {
    testing::TempDir home;
    std::map<std::string, std::string> env;
    for (const auto& [agent, rel] : files) {
      stdfs::path dir = home.path() / agent->default_home;
      if (moved && agent->home_var) {
        dir = home.path() / "moved" / agent->id;
        env[agent->home_var] = dir.string();
      }
      stdfs::create_directories((dir / rel).parent_path());
      std::ofstream(dir / rel) << (rel.ends_with(".json") ? "{\"sessionId\": \"gm-1\"}" : "{}\n");
    }
    auto host = shell_remote_host(std::make_shared<testing::LocalShell>(home.path(), env, variables), "h", nullptr);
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
      ASSERT_TRUE(r.ok()) << c.agent << " " << r.error().text().shown(words_for_test());
      EXPECT_EQ(*r, c.found) << c.agent << " " << c.ref << (moved ? " (homes moved)" : "");
    }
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
    EXPECT_TRUE(r.ok()) << agent << " " << r.error().text().shown(words_for_test());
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
    ASSERT_TRUE(r.ok()) << c.agent << " " << r.error().text().shown(words_for_test());
    EXPECT_EQ(*r, c.title) << c.agent << " " << c.ref;
  }
  auto bad = host.provider_sessions->session_title("kimi-code", "a/b", "/p");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text().shown(words_for_test()), "非法的会话 ID: a/b");
}


// Each listed session's title, by id.
std::map<std::string, std::string> titles_of(const std::vector<providers::CliSession>& list) {
  std::map<std::string, std::string> out;
  for (const auto& s : list) out[s.id] = s.title.value_or("<none>");
  return out;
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
    // Each counted by the agent's own reader, as here.
    std::vector<std::uint32_t> local_counts, remote_counts;
    for (const auto& s : *local) local_counts.push_back(s.message_count);
    for (const auto& s : *remote) remote_counts.push_back(s.message_count);
    EXPECT_EQ(remote_counts, local_counts) << agent;
    // Each titled as here.
    EXPECT_EQ(titles_of(*remote), titles_of(*local)) << agent;
    auto none = host.provider_sessions->list_sessions(agent, "/no/such/project");
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty()) << agent;
    // Each listed session is found on the host by its id.
    for (const auto& id : remote_ids) EXPECT_TRUE(*host.provider_sessions->session_exists(agent, id, project)) << id;
  }
  auto grok = *host.provider_sessions->list_sessions("grok", project);
  EXPECT_EQ(grok[1].title, "Grok A");
  // Pi's start is its header's time.
  auto pis = *host.provider_sessions->list_sessions("pi", project);
  EXPECT_EQ(pis[0].created_at, (*agents[2].second->list_sessions(project))[0].created_at);
}

// Grok, Kimi Code and Antigravity on a host: each row is the local listing's
// row of the same files whole (but the file it names), whichever source
// dates it: the session's own records, its state file, or its file's birth
// and last write; titled as here, in the local listing's order.
TEST(RemoteProviderListing, GrokKimiAndAntigravityRowsAreTheLocalRowsWhole) {
  test2::Home h;
  for (const char* v : {"GROK_HOME", "KIMI_CODE_HOME"}) h.env.unset(v);
  const std::string project = "/srv/dated";
  const stdfs::path home = h.home();
  auto put = [&](const stdfs::path& rel, const std::string& body, std::time_t mtime) {
    test2::put(home / rel, body);
    test2::set_mtime(home / rel, mtime);
  };
  auto prompt = [](const std::string& text) {
    return Json{{"params", {{"update", {{"sessionUpdate", "user_message_chunk"}, {"content", {{"text", text}}}}}}}}.dump() +
           "\n";
  };
  // Grok: times in the summary; none (the summary file's); no title (the first prompt's).
  put(".grok/sessions/g/dated/summary.json",
      Json{{"info", {{"id", "gk-dated"}, {"cwd", project}}}, {"title", "Dated"}, {"created_at", "2026-01-30T08:00:00Z"},
           {"updated_at", 1769850100}}
          .dump(),
      1769850300);
  put(".grok/sessions/g/dated/updates.jsonl", prompt("dated prompt"), 1769850300);
  put(".grok/sessions/g/bare/summary.json", Json{{"info", {{"id", "gk-bare"}, {"cwd", project}}}}.dump(), 1769850500);
  put(".grok/sessions/g/bare/updates.jsonl", prompt("a bare prompt"), 1769850500);
  // Kimi Code: a state file; the log's own record of its start; neither.
  auto wire = [](const std::string& text, bool metadata) {
    return (metadata ? Json{{"type", "metadata"}, {"created_at", 1769850000000LL}}.dump() + "\n" : std::string()) +
           Json{{"type", "turn.prompt"}, {"input", Json::array({{{"type", "text"}, {"text", text}}})}}.dump() + "\n";
  };
  std::string index;
  for (const auto& [sid, metadata, state, at] :
       {std::tuple{"km-state", false, true, 1769850300}, std::tuple{"km-meta", true, false, 1769850400},
        std::tuple{"km-bare", false, false, 1769850500}}) {
    const auto dir = stdfs::path(".kimi-code/sessions/w") / sid;
    put(dir / "agents/main/wire.jsonl", wire(std::string("kimi ") + sid, metadata), at);
    if (state) put(dir / "state.json", Json{{"createdAt", 1769840000000LL}, {"updatedAt", 1769840600000LL}}.dump(2), at);
    index += Json{{"sessionId", sid}, {"sessionDir", (home / dir).string()}, {"workDir", project}}.dump() + "\n";
  }
  put(".kimi-code/session_index.jsonl", index, 1769850600);
  // Antigravity: every step timed (and a title stored in CJK); the last
  // steps untimed; none timed (the transcript's times).
  const auto agy = stdfs::path(".gemini/antigravity-cli");
  auto step = [](int i, const char* type, const std::string& content, const char* at) {
    Json j{{"step_index", i}, {"type", type}, {"content", content}};
    if (at) j["created_at"] = at;
    return j.dump() + "\n";
  };
  for (const auto& [cid, first, last, at] :
       {std::tuple{"ag-timed", "2026-01-31T09:05:07Z", "2026-01-31T09:15:00Z", 1769850300},
        std::tuple{"ag-half", "2026-01-31T09:05:07Z", static_cast<const char*>(nullptr), 1769850400},
        std::tuple{"ag-bare", static_cast<const char*>(nullptr), static_cast<const char*>(nullptr), 1769850500}}) {
    put(agy / "brain" / cid / ".system_generated/logs/transcript.jsonl",
        step(1, "USER_INPUT", std::string("<USER_REQUEST>agy ") + cid + "</USER_REQUEST>", first) +
            step(2, "PLANNER_RESPONSE", "done", last),
        at);
    test2::set_mtime(home / agy / "brain" / cid, at);
    sqlite3* db = nullptr;
    stdfs::create_directories(home / agy / "conversations");
    ASSERT_EQ(sqlite3_open((home / agy / "conversations" / (std::string(cid) + ".db")).c_str(), &db), SQLITE_OK);
    test2::db_exec(db, "CREATE TABLE trajectory_metadata_blob (data BLOB);"
                       "CREATE TABLE steps (idx INTEGER, step_type INTEGER, step_payload BLOB);");
    const std::string uri = "file://" + project;
    std::string blob = "\x08\xac\x02\x3a";
    blob += static_cast<char>(uri.size());
    blob += uri;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO trajectory_metadata_blob VALUES (?1)", -1, &st, nullptr);
    sqlite3_bind_blob(st, 1, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    // A title the agent stored (its title step: field 30 holding field 4),
    // which the listing shows before the prompt when it is in CJK.
    if (std::string(cid) == "ag-timed") {
      const std::string title = "标题一";
      std::string inner = "\x22";
      inner += static_cast<char>(title.size());
      inner += title;
      std::string payload = "\xf2\x01";
      payload += static_cast<char>(inner.size());
      payload += inner;
      sqlite3_prepare_v2(db, "INSERT INTO steps VALUES (1, 23, ?1)", -1, &st, nullptr);
      sqlite3_bind_blob(st, 1, payload.data(), static_cast<int>(payload.size()), SQLITE_TRANSIENT);
      EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
  }
  auto host = shell_remote_host(std::make_shared<testing::LocalShell>(home), "h", nullptr);
  // Every field of each row but the file it names (the host's own).
  auto rows = [](const std::vector<providers::CliSession>& list) {
    Json out = Json::array();
    for (const auto& s : list)
      out.push_back({{"id", s.id}, {"provider_id", s.provider_id}, {"project_path", s.project_path},
                     {"title", s.title ? Json(*s.title) : Json()}, {"created_at", s.created_at},
                     {"updated_at", s.updated_at}, {"message_count", s.message_count},
                     {"skipped_lines", s.skipped_lines}});
    return out;
  };
  const std::pair<std::string, std::unique_ptr<providers::CliProvider>> agents[] = {
      {"grok", std::make_unique<providers::GrokProvider>()},
      {"kimi-code", std::make_unique<providers::KimiCodeProvider>()},
      {"antigravity", std::make_unique<providers::AntigravityProvider>()},
  };
  for (const auto& [agent, reader] : agents) {
    SCOPED_TRACE(agent);
    auto local = reader->list_sessions(project);
    auto remote = host.provider_sessions->list_sessions(agent, project);
    ASSERT_TRUE(local.ok() && remote.ok()) << (remote.ok() ? "" : remote.error().text().shown(words_for_test()));
    EXPECT_GE(local->size(), 2u);
    EXPECT_EQ(rows(*remote).dump(1), rows(*local).dump(1));
    // Every time in the local form the listings give (not a record's own text).
    for (const auto& s : *remote)
      for (const auto& t : {s.created_at, s.updated_at})
        EXPECT_TRUE(t.size() == 19 && t[10] == ' ' && t.find('T') == std::string::npos) << s.id << " " << t;
  }
  // The stored title is the one shown, on the host as here.
  auto agy_rows = *host.provider_sessions->list_sessions("antigravity", project);
  auto titled = std::find_if(agy_rows.begin(), agy_rows.end(), [](const auto& s) { return s.id == "ag-timed"; });
  ASSERT_NE(titled, agy_rows.end());
  EXPECT_EQ(titled->title.value_or(""), "标题一");
}

// A line feed in a session's folder or file name, or in the project's own
// folder (Pi and CodeBuddy name it after the project's path), loses no row
// of a host's listing: each agent's host rows are the local rows whole
// (but the file they name), beside a session of plain names.
TEST(RemoteProviderListing, NamesHoldingALineFeedAreListedOnAHostAsHere) {
  test2::Home h;
  for (const char* v : {"GROK_HOME", "KIMI_CODE_HOME", "CODEX_HOME", "PI_CODING_AGENT_DIR", "CODEBUDDY_CONFIG_DIR"})
    h.env.unset(v);
  const stdfs::path home = h.home();
  const std::string odd = "/srv/odd\nline";
  auto put = [&](const stdfs::path& rel, const std::string& body, std::time_t mtime) {
    test2::put(home / rel, body);
    test2::set_mtime(home / rel, mtime);
  };
  // Grok: a group folder holding a line feed.
  for (const auto& [dir, id, at] : {std::tuple{"g\nx/s-odd", "gk-odd", 1769850300}, std::tuple{"g/s-plain", "gk-plain", 1769850400}}) {
    const auto d = stdfs::path(".grok/sessions") / dir;
    put(d / "summary.json", Json{{"info", {{"id", id}, {"cwd", odd}}}, {"title", std::string("Grok ") + id}}.dump(), at);
    put(d / "updates.jsonl",
        Json{{"params", {{"update", {{"sessionUpdate", "user_message_chunk"}, {"content", {{"text", id}}}}}}}}.dump() +
            "\n",
        at);
    test2::set_mtime(home / d, at);
  }
  // Kimi Code: a working-folder folder holding a line feed.
  std::string index;
  for (const auto& [dir, at] : {std::pair{"w\nx/km-odd", 1769850300}, std::pair{"w/km-plain", 1769850400}}) {
    const auto d = stdfs::path(".kimi-code/sessions") / dir;
    put(d / "agents/main/wire.jsonl",
        Json{{"type", "turn.prompt"}, {"input", Json::array({{{"type", "text"}, {"text", dir}}})}}.dump() + "\n", at);
    index += Json{{"sessionId", d.filename().string()}, {"sessionDir", (home / d).string()}, {"workDir", odd}}.dump() +
             "\n";
  }
  put(".kimi-code/session_index.jsonl", index, 1769850500);
  // Pi and CodeBuddy: the project's folder, named after its path, holds a line feed.
  const auto pi = stdfs::path(".pi/agent/sessions") / providers::pi_project_dir_name(odd);
  for (const auto& [name, at] : {std::pair{"2026-01-31T09-05-07-000Z_pi-a.jsonl", 1769850300},
                                  std::pair{"2026-01-31T09-06-07-000Z_pi-b.jsonl", 1769850400}}) {
    put(pi / name,
        Json{{"type", "session"}, {"id", std::string(name).substr(25, 4)}, {"cwd", odd},
             {"timestamp", "2026-01-31T09:05:07.000Z"}}
                .dump() +
            "\n" +
            Json{{"type", "message"}, {"timestamp", "2026-01-31T09:05:08Z"},
                 {"message", {{"role", "user"}, {"content", std::string("pi ") + name}}}}
                .dump() +
            "\n",
        at);
  }
  const auto cb = stdfs::path(".codebuddy/projects") / providers::codebuddy_project_dir_name(odd);
  for (const auto& [name, at] : {std::pair{"cb-a.jsonl", 1769850300}, std::pair{"cb-b.jsonl", 1769850400}})
    put(cb / name,
        Json{{"type", "message"}, {"role", "user"},
             {"content", Json::array({{{"type", "input_text"}, {"text", std::string("cb ") + name}}})}}
                .dump() +
            "\n",
        at);
  // Codex: a rollout in a dated folder holding a line feed.
  const auto rollouts = stdfs::path(BRINVEL_SOURCE_DIR) / "tests/fixtures/codex/sessions/2026/12/15";
  stdfs::create_directories(home / ".codex/sessions/2026/12/odd\nday");
  for (auto& e : stdfs::directory_iterator(rollouts))
    stdfs::copy_file(e.path(), home / ".codex/sessions/2026/12/odd\nday" / e.path().filename());
  auto host = shell_remote_host(std::make_shared<testing::LocalShell>(home), "h", nullptr);
  auto rows = [](const std::vector<providers::CliSession>& list) {
    Json out = Json::array();
    for (const auto& s : list)
      out.push_back({{"id", s.id}, {"project_path", s.project_path}, {"title", s.title ? Json(*s.title) : Json()},
                     {"created_at", s.created_at}, {"updated_at", s.updated_at}, {"message_count", s.message_count}});
    return out;
  };
  struct Case {
    const char* agent;
    std::string project;
    std::function<Result<std::vector<providers::CliSession>>(const std::string&)> local;
  };
  const Case cases[] = {
      {"grok", odd, [](const std::string& p) { return providers::GrokProvider().list_sessions(p); }},
      {"kimi-code", odd, [](const std::string& p) { return providers::KimiCodeProvider().list_sessions(p); }},
      {"pi", odd, [](const std::string& p) { return providers::PiProvider().list_sessions(p); }},
      {"codebuddy", odd, [](const std::string& p) { return providers::CodeBuddyProvider().list_sessions(p); }},
      {"codex", "/work/app", [](const std::string& p) { return providers::list_codex_sessions(p, false); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    auto local = c.local(c.project);
    auto remote = host.provider_sessions->list_sessions(c.agent, c.project);
    ASSERT_TRUE(local.ok() && remote.ok()) << (remote.ok() ? "" : remote.error().text().shown(words_for_test()));
    EXPECT_FALSE(local->empty());
    EXPECT_EQ(rows(*remote).dump(1), rows(*local).dump(1));
  }
}

// Pi on a host counts, titles and dates each session as the local listing
// does on the same file, by Pi's own reader: a session Pi wrote with a branch
// the user left (its words are no message), and one too long to come in the
// listing, which comes over alone.
TEST(RemoteProviderListing, PiCountsOnAHostByTheReaderAsHere) {
  test2::Home h;
  h.env.unset("PI_CODING_AGENT_DIR");
  const std::string project = "/tmp/ro-pi/proj", sid = "01a281f6-e9dc-769e-b3b2-7ec6f30cc288";
  const auto fixture = stdfs::path(BRINVEL_SOURCE_DIR) / "tests/fixtures/pi/agent/sessions/--tmp-ro-pi-proj--";
  const auto folder = h.home() / ".pi/agent/sessions" / providers::pi_project_dir_name(project);
  const std::string written = testing::read_text(fixture / ("2026-12-17T03-06-12-316Z_" + sid + ".jsonl"));
  auto entry = [](const std::string& id, const std::string& parent, const char* role, const std::string& text) {
    return Json{{"type", "message"}, {"id", id}, {"parentId", parent}, {"timestamp", "2026-12-17T03:08:00.000Z"},
                {"message", {{"role", role}, {"content", Json::array({{{"type", "text"}, {"text", text}}})}}}}
               .dump() +
           "\n";
  };
  // Back to the first answer and on from there: the second turn is left behind.
  const std::string branched = written + entry("b1", "54bcc058", "user", "other second turn") +
                               entry("b2", "b1", "assistant", "other answer");
  test2::put(folder / ("2026-12-17T03-06-12-316Z_" + sid + ".jsonl"), branched);
  test2::set_mtime(folder / ("2026-12-17T03-06-12-316Z_" + sid + ".jsonl"), 1769850300);
  // The long one: a branch of a hundred turns left behind, then one kept.
  const std::string long_id = "01a281f6-0000-769e-b3b2-7ec6f30cc288";
  std::string long_text = written;
  std::string parent = "54bcc058";
  for (int i = 0; long_text.size() <= kPiListedWhole; ++i) {
    const std::string id = "l" + std::to_string(i);
    long_text += entry(id, parent, i % 2 ? "assistant" : "user", "left " + std::string(4096, 'x'));
    parent = id;
  }
  long_text += entry("k1", "54bcc058", "user", "kept turn");
  test2::put(folder / ("2026-12-17T04-06-12-316Z_" + long_id + ".jsonl"), long_text);
  test2::set_mtime(folder / ("2026-12-17T04-06-12-316Z_" + long_id + ".jsonl"), 1769850400);

  auto host = shell_remote_host(std::make_shared<testing::LocalShell>(h.home()), "h", nullptr);
  auto local = providers::PiProvider().list_sessions(project);
  auto remote = host.provider_sessions->list_sessions("pi", project);
  ASSERT_TRUE(local.ok() && remote.ok()) << (remote.ok() ? "" : remote.error().text().shown(words_for_test()));
  auto described = [](const std::vector<providers::CliSession>& list) {
    std::vector<std::string> out;
    for (const auto& s : list)
      out.push_back(s.id + " " + std::to_string(s.message_count) + " " + s.title.value_or("<none>") + " " + s.created_at);
    return out;
  };
  ASSERT_EQ(local->size(), 2u);
  EXPECT_EQ(described(*remote), described(*local));
  std::map<std::string, std::uint32_t> counts;
  for (const auto& s : *remote) counts[s.id] = s.message_count;
  EXPECT_EQ(counts[sid], 4u);      // the first turn, and the branch gone on with
  EXPECT_EQ(counts[long_id], 3u);  // the first turn and the kept one
  EXPECT_EQ(counts[sid], *providers::PiProvider().count_messages(sid, project));
  EXPECT_EQ(counts[long_id], *providers::PiProvider().count_messages(long_id, project));
}

// Kimi Code, Antigravity and OpenCode on a host count each session as the
// local listing does on the same files, by the agents' own readers: Kimi's
// session as Kimi Code 2.1.0 wrote it (a failed turn, tool calls), an
// Antigravity transcript with an empty reply and a step of a kind nobody
// named, and OpenCode's export of a conversation with a tool step.
TEST(RemoteProviderListing, KimiAntigravityAndOpenCodeCountOnAHostByTheReadersAsHere) {
  test2::Home h;
  for (const char* v : {"KIMI_CODE_HOME", "XDG_DATA_HOME"}) h.env.unset(v);
  const stdfs::path home = h.home();
  // Kimi Code: the session's folder and the index naming it.
  const std::string kimi_project = "/tmp/ro-kimi/proj", kimi_sid = "session_b80e4382-0efa-41fc-82cb-817d35205148";
  const auto kimi_dir = home / ".kimi-code/sessions/wd_proj_8e4f9534877d" / kimi_sid;
  const auto fixture = stdfs::path(BRINVEL_SOURCE_DIR) / "tests/fixtures/kimi_code/sessions/wd_proj_8e4f9534877d" / kimi_sid;
  test2::put(kimi_dir / "agents/main/wire.jsonl", testing::read_text(fixture / "agents/main/wire.jsonl"));
  test2::put(kimi_dir / "state.json", testing::read_text(fixture / "state.json"));
  test2::put(home / ".kimi-code/session_index.jsonl",
             Json{{"sessionId", kimi_sid}, {"sessionDir", kimi_dir.string()}, {"workDir", kimi_project}}.dump() + "\n");
  // Antigravity: the transcript and the database naming the workspace.
  const std::string agy_project = "/srv/agy";
  const auto agy = home / ".gemini/antigravity-cli";
  auto step = [](int i, const char* type, const std::string& content) {
    return Json{{"step_index", i}, {"type", type}, {"content", content}, {"created_at", "2026-01-31T09:05:07Z"}}.dump();
  };
  auto conversation = [&](const std::string& id, const std::vector<std::string>& steps, std::time_t at) {
    test2::put_lines(agy / "brain" / id / ".system_generated/logs/transcript.jsonl", steps);
    test2::set_mtime(agy / "brain" / id, at);
    stdfs::create_directories(agy / "conversations");
    const std::string uri = "file://" + agy_project;
    std::string blob = "\x08\xac\x02\x3a";
    blob += static_cast<char>(uri.size());
    blob += uri;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((agy / "conversations" / (id + ".db")).c_str(), &db), SQLITE_OK);
    test2::db_exec(db, "CREATE TABLE trajectory_metadata_blob (data BLOB);"
                       "CREATE TABLE steps (idx INTEGER, step_type INTEGER, step_payload BLOB);");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO trajectory_metadata_blob VALUES (?1)", -1, &st, nullptr);
    sqlite3_bind_blob(st, 1, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    sqlite3_close(db);
  };
  conversation("ag-1",
               {step(1, "USER_INPUT", "<USER_REQUEST>fix it</USER_REQUEST>"), step(2, "PLANNER_RESPONSE", ""),
                step(3, "TOOL", "ran"), step(4, "PLANNER_RESPONSE", "fixed"), step(5, "USER_INPUT", "thanks")},
               1769850400);
  // Too long to come over with the listing's others: it comes over alone.
  conversation("ag-2",
               {step(1, "USER_INPUT", "<USER_REQUEST>long</USER_REQUEST>"),
                step(2, "TOOL", std::string(1200 * 1024, 'x')), step(3, "PLANNER_RESPONSE", "done")},
               1769850300);
  auto host = shell_remote_host(std::make_shared<testing::LocalShell>(home), "h", nullptr);
  const struct {
    std::string agent, project;
    std::unique_ptr<providers::CliProvider> reader;
    std::uint32_t count;
  } cases[] = {
      {"kimi-code", kimi_project, std::make_unique<providers::KimiCodeProvider>(), 9},
      {"antigravity", agy_project, std::make_unique<providers::AntigravityProvider>(), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    auto local = c.reader->list_sessions(c.project);
    auto remote = host.provider_sessions->list_sessions(c.agent, c.project);
    ASSERT_TRUE(local.ok() && remote.ok()) << (remote.ok() ? "" : remote.error().text().shown(words_for_test()));
    std::map<std::string, std::uint32_t> here, there;
    for (const auto& s : *local) here[s.id] = s.message_count;
    for (const auto& s : *remote) there[s.id] = s.message_count;
    EXPECT_EQ(there, here);
    EXPECT_EQ(titles_of(*remote), titles_of(*local));
    EXPECT_EQ(there[(*local)[0].id], c.count);
    for (const auto& [id, n] : there) EXPECT_EQ(n, *c.reader->count_messages(id, c.project)) << id;
  }
  auto long_one = host.provider_sessions->list_sessions("antigravity", agy_project);
  ASSERT_TRUE(long_one.ok() && long_one->size() == 2u);
  EXPECT_EQ((*long_one)[1].message_count, 2u);

  // OpenCode: its program's export, read as its reader reads an export.
  const auto bin = home / "tools";
  stdfs::create_directories(bin);
  testing::write_script(bin / "opencode",
                        "#!/bin/sh\n"
                        "case \"$1\" in\n"
                        "  session) printf 'Session ID  Title\\nses_a  One\\n' ;;\n"
                        "  export) cat <<'EOF'\n"
                        "{\"info\": {\"id\": \"ses_a\", \"directory\": \"/w\", \"title\": \"One\"},\n"
                        " \"messages\": [\n"
                        "  {\"info\": {\"role\": \"user\"}, \"parts\": [{\"type\": \"text\", \"text\": \"do it\"}]},\n"
                        "  {\"info\": {\"role\": \"assistant\"}, \"parts\": [{\"type\": \"tool\", \"tool\": \"bash\", "
                        "\"state\": \"done\"}, {\"type\": \"text\", \"text\": \"done\"}]},\n"
                        "  {\"info\": {\"role\": \"user\"}, \"parts\": [{\"type\": \"text\", \"text\": \"again\"}]},\n"
                        "  {\"info\": {\"role\": \"assistant\"}, \"parts\": []}\n"
                        " ]}\n"
                        "EOF\n"
                        " ;;\n"
                        "esac\n");
  auto env = [&]() -> std::optional<RemoteToolEnv> { return RemoteToolEnv{bin.string() + ":/usr/bin:/bin", {}}; };
  auto oc_host = shell_remote_host(std::make_shared<testing::LocalShell>(home), "h", nullptr, env);
  auto oc = oc_host.provider_sessions->list_sessions("opencode", "/w");
  ASSERT_TRUE(oc.ok()) << oc.error().text().shown(words_for_test());
  ASSERT_EQ(oc->size(), 1u);
  auto read = oc_host.provider_sessions->read_messages("opencode", "ses_a", "/w");
  ASSERT_TRUE(read.ok()) << read.error().text().shown(words_for_test());
  EXPECT_EQ((*oc)[0].message_count, providers::conversation_message_count(*read));
  EXPECT_GE((*oc)[0].message_count, 3u);
}

// Claude Code: the host's listing of a project is the local one of the same
// files (it answered none at all).
TEST(RemoteProviderListing, ClaudeCodeListsWhatTheLocalReaderListsOnTheSameStore) {
  test2::Home h;
  h.env.unset("CLAUDE_CONFIG_DIR");
  const std::string project = "/srv/app";
  const stdfs::path folder = h.home() / ".claude/projects" / providers::claude::encode_claude_project_dir(project);
  // Dated by their records: a copy's file times are the copy's.
  auto line = [](const char* at) {
    return std::string(R"({"type":"user","cwd":"/srv/app","timestamp":")") + at +
           R"(","message":{"role":"user","content":"hello"}})";
  };
  test2::put(folder / "c-1.jsonl", line("2026-01-31T09:05:00Z") + "\n");
  test2::set_mtime(folder / "c-1.jsonl", 1769850300);
  test2::put(folder / "c-2.jsonl", std::string(1200, ' ') + line("2026-01-31T09:06:40Z") + "\n");
  test2::set_mtime(folder / "c-2.jsonl", 1769850400);
  test2::put(h.home() / ".claude/projects/-srv-other/c-3.jsonl", line("2026-01-31T09:05:00Z") + "\n");
  auto host = shell_remote_host(std::make_shared<testing::LocalShell>(h.home()), "h", nullptr);
  auto local = providers::ClaudeCodeProvider().list_sessions(project);
  auto remote = host.provider_sessions->list_sessions("claude-code", project);
  ASSERT_TRUE(local.ok() && remote.ok()) << (remote.ok() ? "" : remote.error().text().shown(words_for_test()));
  auto described = [](const std::vector<providers::CliSession>& list) {
    std::vector<std::string> out;
    for (const auto& s : list)
      out.push_back(s.id + " " + s.provider_id + " " + s.project_path + " " + s.created_at + " " + s.updated_at + " " +
                    std::to_string(s.message_count));
    return out;
  };
  ASSERT_EQ(local->size(), 2u);
  EXPECT_EQ(described(*remote), described(*local));
  EXPECT_EQ(remote->front().id, "c-2");
  EXPECT_EQ(remote->front().message_count, 1u);
  EXPECT_TRUE(host.provider_sessions->list_sessions("claude-code", "/no/such")->empty());
}

// A host titles Claude Code's conversations by the rule this machine's
// provider rows title them (a /clear chain by its first transcript's first
// prompt), also where a transcript of the chain holds a name /branch gave it.
TEST(RemoteProviderTitles, ClaudeCodeChainsAreTitledAsHere) {
  test2::Home h;
  h.env.unset("CLAUDE_CONFIG_DIR");
  const auto fixture = stdfs::path(BRINVEL_SOURCE_DIR) / "tests/fixtures/claude_code/switched/projects";
  stdfs::create_directories(h.home() / ".claude");
  stdfs::copy(fixture, h.home() / ".claude/projects", stdfs::copy_options::recursive);
  auto host = shell_remote_host(std::make_shared<testing::LocalShell>(h.home()), "h", nullptr);
  // What get_provider_session_title answers for the same files here.
  const std::pair<const char*, const char*> cases[] = {
      {"df409458-76c1-4e68-8b3d-a58b2ed7a874", "lemon one"},
      {"bb230846-08a6-45bb-bf53-9cbe98edbc8b", "lemon one"},
      {"a2445c78-b9af-4c19-af95-e82300806c7b", "lemon two after clear"},
      {"c56adcef-bacd-4273-ac56-9e3a5e4ac8fa", "lemon two after clear"},
      {"8d79ef12-d64a-452e-a68d-f2f4533b7c7f", "lemon two after clear"},
  };
  for (const auto& [id, title] : cases) {
    auto r = host.provider_sessions->session_title("claude-code", id, "/tmp/rev98-d/p-fork");
    ASSERT_TRUE(r.ok()) << id << " " << r.error().text().shown(words_for_test());
    EXPECT_EQ(r->value_or("<none>"), title) << id;
  }
  // A chain whose first transcript is gone: its first one still there.
  const auto app = h.home() / ".claude/projects/-work-app";
  stdfs::create_directories(app);
  for (const auto& e : stdfs::directory_iterator(fixture / "../../chain/projects/-work-app"))
    if (e.path().extension() == ".jsonl") stdfs::copy_file(e.path(), app / e.path().filename());
  stdfs::remove(app / "70c1101c-d1fc-4b54-b597-57dd65bc1573.jsonl");
  for (const char* id : {"e973a1ee-d919-4150-acc6-c44730a7cc28", "61b1b84f-3420-43e2-ab24-405d0989772d"}) {
    auto r = host.provider_sessions->session_title("claude-code", id, "/work/app");
    ASSERT_TRUE(r.ok()) << id << " " << r.error().text().shown(words_for_test());
    EXPECT_EQ(r->value_or("<none>"), "segment two about bison") << id;
  }
}

// The host's listings count and title a conversation as the local ones do on
// the same files the current agents wrote: Claude Code's transcripts (request
// blobs, a tool round, a /clear) and a Codex rollout (developer instructions,
// the environment block). A conversation /clear carried on is one row, and
// a search hit in its first transcript names that row. A transcript that
// grows is counted again.
TEST(RemoteProviderListing, CountsAndTitlesAsTheLocalListingsOnTheAgentsFiles) {
  test2::Home h;
  h.env.unset("CLAUDE_CONFIG_DIR");
  h.env.unset("CODEX_HOME");
  const auto fixtures = stdfs::path(BRINVEL_SOURCE_DIR) / "tests/fixtures";
  const auto folder = h.home() / ".claude/projects/-work-app";
  stdfs::create_directories(folder);
  for (const char* set : {"clear", "usage"})
    for (auto& e : stdfs::directory_iterator(fixtures / "claude_code" / set / "projects/-work-app"))
      if (e.path().extension() == ".jsonl") stdfs::copy_file(e.path(), folder / e.path().filename());
  stdfs::create_directories(h.home() / ".codex");
  stdfs::copy(fixtures / "codex/sessions", h.home() / ".codex/sessions", stdfs::copy_options::recursive);
  auto host = shell_remote_host(std::make_shared<testing::LocalShell>(h.home()), "h", nullptr);
  // A copy's file times are the copy's: both listings date a rollout by the
  // time the session recorded for itself.
  auto counts = [](const std::vector<providers::CliSession>& list) {
    std::map<std::string, std::string> out;
    for (const auto& s : list)
      out[s.id] = std::to_string(s.message_count) + " " + s.title.value_or("<none>") + " " + s.created_at;
    return out;
  };
  // This machine's Claude Code listing, each /clear chain once.
  auto local_claude = [] { return providers::ClaudeCodeProvider().list_sessions("/work/app"); };
  for (const char* agent : {"claude-code", "codex"}) {
    auto local = std::string(agent) == "codex" ? providers::list_codex_sessions(std::string("/work/app"), false)
                                               : local_claude();
    auto remote = host.provider_sessions->list_sessions(agent, "/work/app");
    ASSERT_TRUE(local.ok() && remote.ok()) << agent << (remote.ok() ? "" : remote.error().text().shown(words_for_test()));
    ASSERT_FALSE(local->empty()) << agent;
    EXPECT_EQ(counts(*remote), counts(*local)) << agent;
  }
  auto codex = *host.provider_sessions->list_sessions("codex", "/work/app");
  EXPECT_GT(codex[0].message_count, 0u);
  EXPECT_TRUE(codex[0].title.has_value());
  // The session's own time, not that of the record around it (a second later).
  auto made = std::find_if(codex.begin(), codex.end(),
                           [](const auto& s) { return s.id == "01a27aa5-a0eb-7362-a216-c3dc96a98d92"; });
  ASSERT_NE(made, codex.end());
  EXPECT_EQ(made->created_at, time_text::local(*providers::parse_rfc3339("2026-12-15T17:00:04Z")));
  // The transcript before the /clear is listed in its conversation's row,
  // which counts both transcripts' messages and what is added to the first.
  const std::string root = "07227214-b700-4479-9537-194f9e16158b", leaf = "3e0dde22-6932-40e4-864d-c67758895280";
  auto before = counts(*host.provider_sessions->list_sessions("claude-code", "/work/app"));
  EXPECT_EQ(before.count(root), 0u);
  EXPECT_EQ(before.at(leaf).substr(0, 2), "4 ");
  // A search hit in the transcript before the /clear names the conversation's
  // row, on the host as here.
  auto here = providers::ClaudeCodeProvider().search_hits("first words alpha", 50, providers::HitForm::Json);
  auto there = host.provider_sessions->search_sessions_json("claude-code", "first words alpha", 50);
  ASSERT_TRUE(here.ok() && there.ok());
  EXPECT_EQ(Json::parse(*there), Json::parse(providers::search_reply(*here)));
  const Json hits = Json::parse(*there);
  ASSERT_FALSE(hits.empty());
  for (const auto& hit : hits) {
    EXPECT_EQ(hit["session_id"], leaf) << hit.dump();
    EXPECT_EQ(hit["title"], "first words alpha") << hit.dump();
  }
  {
    std::ofstream out(folder / (root + ".jsonl"), std::ios::app);
    out << R"({"type":"user","message":{"role":"user","content":"one more"},"timestamp":"2026-12-15T17:00:00.000Z"})" << "\n";
  }
  auto again = host.provider_sessions->list_sessions("claude-code", "/work/app");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(counts(*again), counts(*local_claude()));
  EXPECT_EQ(counts(*again).at(leaf).substr(0, 2), "5 ");
}

// A conversation /clear carried on into another project's folder (the
// session resumed there): the host lists it once, under the project of its
// newest transcript, and titles and searches it from either transcript, as
// this machine does with the same files (ClearChain reads it on a host).
TEST(RemoteProviderListing, AChainGoingOnInAnotherProjectFolderAnswersAsHere) {
  using sessions_test::MovedChain;
  test2::Home h;
  h.env.unset("CLAUDE_CONFIG_DIR");
  sessions_test::lay_out_moved_chain(h.home() / ".claude/projects");
  auto host = shell_remote_host(std::make_shared<testing::LocalShell>(h.home()), "h", nullptr);
  auto rows = [](const std::vector<providers::CliSession>& list) {
    std::map<std::string, std::string> out;
    for (const auto& s : list)
      out[s.id] = std::to_string(s.message_count) + " " + s.title.value_or("<none>") + " " + s.project_path;
    return out;
  };
  providers::ClaudeCodeProvider here;
  for (const char* project : {MovedChain::kFirstProject, MovedChain::kLastProject}) {
    SCOPED_TRACE(project);
    auto local = here.list_sessions(project);
    auto remote = host.provider_sessions->list_sessions("claude-code", project);
    ASSERT_TRUE(local.ok() && remote.ok()) << (remote.ok() ? "" : remote.error().text().shown(words_for_test()));
    EXPECT_EQ(rows(*remote), rows(*local));
  }
  const auto listed = rows(*here.list_sessions(MovedChain::kLastProject));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed.begin()->first, MovedChain::kLast);
  EXPECT_EQ(listed.begin()->second, "4 first words alpha /work/app-moved");
  EXPECT_TRUE(here.list_sessions(MovedChain::kFirstProject)->empty());
  const std::pair<const char*, const char*> members[] = {{MovedChain::kFirst, MovedChain::kFirstProject},
                                                         {MovedChain::kLast, MovedChain::kLastProject}};
  for (const auto& [id, project] : members) {
    SCOPED_TRACE(id);
    auto title = host.provider_sessions->session_title("claude-code", id, project);
    ASSERT_TRUE(title.ok()) << title.error().text().shown(words_for_test());
    EXPECT_EQ(title->value_or("<none>"), "first words alpha");
  }
  auto searched_here = here.search_hits("first words alpha", 50, providers::HitForm::Json);
  auto searched_there = host.provider_sessions->search_sessions_json("claude-code", "first words alpha", 50);
  ASSERT_TRUE(searched_here.ok() && searched_there.ok());
  EXPECT_EQ(Json::parse(*searched_there), Json::parse(providers::search_reply(*searched_here)));
  for (const auto& hit : Json::parse(*searched_there)) EXPECT_EQ(hit["session_id"], MovedChain::kLast) << hit.dump();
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
  // Counted by the reader on the whole transcript, never by the digest.
  EXPECT_EQ(list[0].message_count, 0u);

  // A Kimi index line cut by the byte window, or a session without a wire time, is left out.
  const std::string kimi =
      "===KIMIIDX===\nId\":\"cut\",\"workDir\":\"/w\"}\n"
      R"({"sessionId":"k1","sessionDir":"/h/.kimi-code/sessions/w/k1","workDir":"/w/"})"
      "\n"
      R"({"sessionId":"k2","sessionDir":"/h/.kimi-code/sessions/w/k2","workDir":"/w"})"
      "\n"
      R"({"sessionId":"k3","sessionDir":"/h/.kimi-code/sessions/w/k3","workDir":"/w"})"
      "\n===KIMIMTIME===\n1769850400.5 /h/.kimi-code/sessions/w/k2/agents/main/wire.jsonl" + std::string(1, '\0') +
      "1769850300.1 /h/.kimi-code/sessions/w/k1/agents/main/wire.jsonl" + '\0' + "broken" + '\0';
  std::vector<std::string> ids;
  // In the index's order: the listing sorts the rows once they are dated.
  for (const auto& s : parse_remote_kimi_listing(kimi, "/w")) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"k1", "k2"}));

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
  ASSERT_TRUE(list.ok()) << list.error().text().shown(words_for_test());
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

// A host whose every bounded command fails with one error.
class FailingShell final : public remote::RemoteShell {
 public:
  explicit FailingShell(AppError e) : e_(std::move(e)) {}
  Result<remote::RemoteExec> exec(const std::string&, const std::optional<std::string>&) override { return err(e_); }
  Result<remote::RemoteExec> exec_bounded(const std::string&, std::chrono::seconds, std::size_t,
                                          const std::optional<std::string>&) override {
    return err(e_);
  }

 private:
  AppError e_;
};

// A time limit reached on the host is told by its kind as the scan's own
// time-out; any other failure comes back as the shell worded it, even one
// whose words look like a time-out.
TEST(RemoteLibraryFailures, ATimeOutIsToldByItsKindNotByItsWords) {
  struct Case {
    AppError failure;
    std::string expected;
    bool timed_out;
  };
  const Case cases[] = {
      {AppError::timed_out("远程命令超时（90s）未结束，已放弃"), "远端扫描 Claude 会话超时（90s）", true},
      {AppError::timed_out("the channel's own words"), "远端扫描 Claude 会话超时（90s）", true},
      {AppError::other("远程命令超时（90s）未结束，已放弃"), "远程命令超时（90s）未结束，已放弃", false},
      {AppError::other("远程主机未连接"), "远程主机未连接", false},
  };
  for (const auto& c : cases) {
    auto host = shell_remote_host(std::make_shared<FailingShell>(c.failure), "h", nullptr);
    auto r = host.provider_sessions->list_sessions("claude-code", "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text().shown(words_for_test()), c.expected) << c.failure.message().shown(words_for_test());
    EXPECT_EQ(r.error().kind() == AppError::Kind::TimedOut, c.timed_out) << c.failure.message().shown(words_for_test());
  }
}

// Searching a host's store answers what the local search answers on the same
// files, for each agent whose store is files: the texts hold a quote, a tab,
// a backslash and CJK, which the writers escape or keep, so the bounded grep
// that picks the files must keep every file the local search would match.
TEST(RemoteProviderSearch, EachAgentsSearchOnTheHostAnswersAsTheLocalSearch) {
  test2::Home h;
  for (const char* v : {"CLAUDE_CONFIG_DIR", "CODEX_HOME"}) h.env.unset(v);
  const stdfs::path home = h.home();
  test2::write_stores(home);
  // Kimi Code's index names one session by its folder's absolute path and
  // gives it a working folder of its own, which only the index tells.
  test2::put(home / ".kimi-code/session_index.jsonl",
             Json{{"sessionId", "s-2"}, {"sessionDir", (home / ".kimi-code/sessions/w/s-2").string()},
                  {"workDir", "/home/u/indexed"}}
                     .dump() +
                 "\n");
  auto shell = std::make_shared<testing::LocalShell>(
      home, std::map<std::string, std::string>{},
      std::vector<std::string>{"CLAUDE_CONFIG_DIR", "CODEX_HOME", "GEMINI_HOME", "PI_CODING_AGENT_DIR",
                               "CODEBUDDY_CONFIG_DIR", "GROK_HOME", "KIMI_CODE_HOME", "XDG_DATA_HOME"});
  auto host = shell_remote_host(shell, "h", nullptr);
  const std::pair<std::string, std::unique_ptr<providers::CliProvider>> agents[] = {
      {"claude-code", std::make_unique<providers::ClaudeCodeProvider>()},
      {"codex", std::make_unique<providers::CodexProvider>()},
      {"gemini", std::make_unique<providers::GeminiProvider>()},
      {"pi", std::make_unique<providers::PiProvider>()},
      {"codebuddy", std::make_unique<providers::CodeBuddyProvider>()},
      {"grok", std::make_unique<providers::GrokProvider>()},
      {"antigravity", std::make_unique<providers::AntigravityProvider>()},
      {"kimi-code", std::make_unique<providers::KimiCodeProvider>()},
      {"opencode", std::make_unique<providers::OpenCodeProvider>()},
  };
  auto sorted_hits = [](const std::string& reply) {
    std::vector<std::string> out;
    for (const auto& hit : Json::parse(reply)) out.push_back(hit.dump());
    std::sort(out.begin(), out.end());
    return out;
  };
  struct Query {
    std::string text;
    std::size_t hits_at_least;
  };
  const Query queries[] = {{"KIWI", 2}, {"kiwi \"QUOTED\"", 0}, {"中文", 1}, {"slash /", 1}, {"\t", 0},
                           {"no such words", 0}};
  for (const auto& [agent, reader] : agents)
    for (const auto& q : queries) {
      auto local = reader->search_sessions_json(q.text, 50);
      auto remote = host.provider_sessions->search_sessions_json(agent, q.text, 50);
      ASSERT_TRUE(local.ok()) << agent << " " << local.error().text().shown(words_for_test());
      ASSERT_TRUE(remote.ok()) << agent << " " << remote.error().text().shown(words_for_test());
      EXPECT_GE(sorted_hits(*local).size(), q.hits_at_least) << agent << " " << q.text;
      EXPECT_EQ(sorted_hits(*remote), sorted_hits(*local)) << agent << " " << q.text;
    }
  auto kimi = host.provider_sessions->search_sessions_json("kimi-code", "second kiwi", 50);
  ASSERT_TRUE(kimi.ok()) << kimi.error().text().shown(words_for_test());
  ASSERT_EQ(Json::parse(*kimi).size(), 1u) << *kimi;
  EXPECT_EQ(Json::parse(*kimi)[0]["project_path"], "/home/u/indexed");
  // An agent whose store is not searched on a host says so.
  auto grok = host.provider_sessions->search_sessions_json("no-such-agent", "kiwi", 50);
  ASSERT_FALSE(grok.ok());
}

// A query standing in more of a host's files than one transfer brings
// loses no hit the local search finds: further files come over while the
// hits are fewer than asked. Most files here hold the query only in a
// tool's output, which the search passes over, so the hits lie among many
// more candidate files than one transfer takes.
TEST(RemoteProviderSearch, AQueryInMoreFilesThanOneTransferLosesNoHit) {
  test2::Home h;
  h.env.unset("CODEX_HOME");
  const stdfs::path home = h.home();
  auto rollout = [](const std::string& id, const std::string& text, bool as_message) {
    const Json item = as_message ? Json{{"type", "message"},
                                        {"role", "user"},
                                        {"content", {{{"type", "input_text"}, {"text", text}}}}}
                                 : Json{{"type", "function_call_output"}, {"call_id", "c"}, {"output", text}};
    return Json{{"timestamp", "2026-01-01T00:00:00Z"}, {"type", "session_meta"}, {"payload", {{"id", id}, {"cwd", "/p"}}}}
               .dump() +
           "\n" + Json{{"timestamp", "2026-01-01T00:00:01Z"}, {"type", "response_item"}, {"payload", item}}.dump() + "\n";
  };
  for (int i = 0; i < 630; ++i) {
    char id[64];
    std::snprintf(id, sizeof id, "0199a1b2-c3d4-7e5f-8a9b-%012d", i);
    test2::put(home / ".codex/sessions/2026/01/01" / ("rollout-2026-01-01T00-00-00-" + std::string(id) + ".jsonl"),
               rollout(id, "a papaya " + std::to_string(i), i % 21 == 0));
  }
  auto host = shell_remote_host(std::make_shared<testing::LocalShell>(
                                    home, std::map<std::string, std::string>{}, std::vector<std::string>{"CODEX_HOME"}),
                                "h", nullptr);
  auto sorted_hits = [](const std::string& reply) {
    std::vector<std::string> out;
    for (const auto& hit : Json::parse(reply)) out.push_back(hit.dump());
    std::sort(out.begin(), out.end());
    return out;
  };
  for (std::size_t max : {5u, 50u}) {
    SCOPED_TRACE(max);
    auto local = providers::CodexProvider().search_sessions_json("papaya", max);
    auto remote = host.provider_sessions->search_sessions_json("codex", "papaya", max);
    ASSERT_TRUE(local.ok() && remote.ok()) << (remote.ok() ? "" : remote.error().text().shown(words_for_test()));
    EXPECT_EQ(Json::parse(*local).size(), std::min<std::size_t>(max, 30));
    EXPECT_EQ(Json::parse(*remote).size(), Json::parse(*local).size());
    if (max == 50) {
      EXPECT_EQ(sorted_hits(*remote), sorted_hits(*local));
    }
  }
}

// Gemini CLI, Grok, Antigravity and Kimi Code on a host past one transfer:
// a query whose words a JSON writer may all escape picks every file, so
// hundreds of sessions come over while a few hold the words, one of them
// last in the store's order. Sessions whose file or folder name holds a line
// feed, starts with a dash, or holds a blank or quotes are found as here.
TEST(RemoteProviderSearch, PastOneTransferAndOddNamesEachAgentAnswersAsHere) {
  test2::Home h;
  for (const char* v : {"GEMINI_HOME", "GROK_HOME", "KIMI_CODE_HOME"}) h.env.unset(v);
  const stdfs::path home = h.home();
  const std::string needle = "<&>";
  std::vector<std::string> names = {"-dash", "with space", "it's \"q\"", "new\nline", "zz-last"};
  const std::size_t holding = names.size();
  for (int i = 0; i < 240; ++i) names.push_back("f" + std::to_string(1000 + i));
  const std::string hash = providers::gemini_project_hash(test2::kProject);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto& name = names[i];
    const std::string said = i < holding ? "the words " + needle + " of " + name : "nothing of note " + name;
    const std::string ts = "2026-01-31T09:05:07.000Z";
    // Dated by its start (a copy's birth is the copy's), the odd ones newest.
    const auto chat = home / ".gemini/tmp" / hash / "chats" / ("session-" + name + ".json");
    test2::put(chat, Json{{"sessionId", "gm " + name},
                          {"startTime", ts},
                          {"messages", {{{"type", "user"}, {"content", said}, {"timestamp", ts}},
                                        {{"type", "gemini"}, {"content", "ok"}, {"timestamp", ts}}}}}
                         .dump());
    test2::set_mtime(chat, i < holding ? 1769850300 + static_cast<std::time_t>(i) : 1769000000);
    test2::put(home / ".grok/sessions/g" / name / "summary.json",
               Json{{"info", {{"id", "gk " + name}, {"cwd", test2::kProject}}}, {"updated_at", ts}}.dump());
    test2::put_lines(home / ".grok/sessions/g" / name / "updates.jsonl",
                     {Json{{"params", {{"update", {{"sessionUpdate", "user_message_chunk"}, {"content", {{"text", said}}}}}}}}
                          .dump()});
    test2::put_lines(home / ".gemini/antigravity-cli/brain" / name / ".system_generated/logs/transcript.jsonl",
                     {Json{{"step_index", 1}, {"type", "USER_INPUT"}, {"content", said}, {"created_at", ts}}.dump()});
    test2::put_lines(home / ".kimi-code/sessions/w" / name / "agents/main/wire.jsonl",
                     {Json{{"type", "turn.prompt"}, {"time", 1}, {"input", {{{"type", "text"}, {"text", said}}}}}.dump()});
  }
  auto host = shell_remote_host(std::make_shared<testing::LocalShell>(
                                    home, std::map<std::string, std::string>{},
                                    std::vector<std::string>{"GEMINI_HOME", "GROK_HOME", "KIMI_CODE_HOME"}),
                                "h", nullptr);
  // Antigravity takes a conversation's id for a plain name only.
  const struct {
    std::string agent;
    std::unique_ptr<providers::CliProvider> reader;
    std::size_t hits;
  } agents[] = {
      {"gemini", std::make_unique<providers::GeminiProvider>(), holding},
      {"grok", std::make_unique<providers::GrokProvider>(), holding},
      {"antigravity", std::make_unique<providers::AntigravityProvider>(), 2},
      {"kimi-code", std::make_unique<providers::KimiCodeProvider>(), holding},
  };
  auto sorted_hits = [](const std::string& reply) {
    std::vector<std::string> out;
    for (const auto& hit : Json::parse(reply)) out.push_back(hit.dump());
    std::sort(out.begin(), out.end());
    return out;
  };
  for (const auto& [agent, reader, hits] : agents) {
    SCOPED_TRACE(agent);
    auto local = reader->search_sessions_json(needle, 50);
    auto remote = host.provider_sessions->search_sessions_json(agent, needle, 50);
    ASSERT_TRUE(local.ok()) << local.error().text().shown(words_for_test());
    ASSERT_TRUE(remote.ok()) << remote.error().text().shown(words_for_test());
    EXPECT_EQ(sorted_hits(*local).size(), hits) << *local;
    EXPECT_EQ(sorted_hits(*remote), sorted_hits(*local));
  }
  // Gemini CLI's listing comes over by the same transfer: the chats with odd
  // names are listed on the host as here, every field but the host's file.
  auto listed = [](const std::vector<providers::CliSession>& list) {
    std::vector<std::string> out;
    for (const auto& s : list)
      out.push_back(s.id + "|" + s.title.value_or("<none>") + "|" + s.created_at + "|" + s.updated_at + "|" +
                    std::to_string(s.message_count));
    return out;
  };
  auto local = providers::GeminiProvider().list_sessions(test2::kProject);
  auto remote = host.provider_sessions->list_sessions("gemini", test2::kProject);
  ASSERT_TRUE(local.ok() && remote.ok()) << (remote.ok() ? "" : remote.error().text().shown(words_for_test()));
  EXPECT_EQ(listed(*remote), listed(*local));
  const auto ids = listed(*local);
  EXPECT_TRUE(std::any_of(ids.begin(), ids.end(), [](const std::string& row) { return row.starts_with("gm new\nline|"); }))
      << ids.size();
}

// A host's session files whose names hold spaces, quotes or shell words,
// and a link to a rollout outside the store, are searched as the local
// search reads the same store.
TEST(RemoteProviderSearch, OddFileNamesAndLinksAnswerAsHere) {
  test2::Home h;
  h.env.unset("CODEX_HOME");
  const stdfs::path home = h.home();
  auto rollout = [](const std::string& id) {
    return Json{{"timestamp", "2026-01-01T00:00:00Z"}, {"type", "session_meta"}, {"payload", {{"id", id}, {"cwd", "/p"}}}}
               .dump() +
           "\n" +
           Json{{"timestamp", "2026-01-01T00:00:01Z"},
                {"type", "response_item"},
                {"payload", {{"type", "message"}, {"role", "user"}, {"content", {{{"type", "input_text"}, {"text", "a quince " + id}}}}}}}
               .dump() +
           "\n";
  };
  const auto dir = home / ".codex/sessions/2026/01/01";
  const std::pair<std::string, std::string> files[] = {
      {"rollout with spaces.jsonl", "0199a1b2-c3d4-7e5f-8a9b-000000000001"},
      {"rollout 'single' \"double\" $HOME `x`.jsonl", "0199a1b2-c3d4-7e5f-8a9b-000000000002"},
  };
  for (const auto& [name, id] : files) test2::put(dir / name, rollout(id));
  test2::put(home / "outside/rollout-linked.jsonl", rollout("0199a1b2-c3d4-7e5f-8a9b-000000000004"));
  stdfs::create_symlink(home / "outside/rollout-linked.jsonl", dir / "rollout-linked.jsonl");
  auto host = shell_remote_host(std::make_shared<testing::LocalShell>(
                                    home, std::map<std::string, std::string>{}, std::vector<std::string>{"CODEX_HOME"}),
                                "h", nullptr);
  auto sorted_hits = [](const std::string& reply) {
    std::vector<std::string> out;
    for (const auto& hit : Json::parse(reply)) out.push_back(hit["session_id"].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  };
  auto local = providers::CodexProvider().search_sessions_json("quince", 50);
  auto remote = host.provider_sessions->search_sessions_json("codex", "quince", 50);
  ASSERT_TRUE(local.ok() && remote.ok()) << (remote.ok() ? "" : remote.error().text().shown(words_for_test()));
  EXPECT_EQ(sorted_hits(*remote), sorted_hits(*local));
  EXPECT_GE(sorted_hits(*local).size(), 3u);
}

// A Gemini CLI chat on a host is searched as here: each hit names the
// session as the listing's row does, the project from the host's
// projects.json (which comes over with the chats), the title and the time.
TEST(RemoteProviderSearch, GeminiHitsNameTheSessionAsTheLocalListingDoes) {
  test2::Home h;
  h.env.unset("GEMINI_HOME");
  std::error_code ec;
  stdfs::copy(stdfs::path(BRINVEL_SOURCE_DIR) / "tests/fixtures/gemini/compress", h.home() / ".gemini",
              stdfs::copy_options::recursive, ec);
  ASSERT_FALSE(ec) << ec.message();
  auto host = shell_remote_host(std::make_shared<testing::LocalShell>(h.home()), "h", nullptr);
  const auto rows = providers::GeminiProvider().list_sessions("/tmp/ro-gem/project");
  ASSERT_TRUE(rows.ok() && rows->size() == 1u);
  for (const char* query : {"walrus", "OTTER", "no such words"}) {
    SCOPED_TRACE(query);
    auto local = providers::GeminiProvider().search_sessions_json(query, 50);
    auto remote = host.provider_sessions->search_sessions_json("gemini", query, 50);
    ASSERT_TRUE(local.ok() && remote.ok()) << (remote.ok() ? "" : remote.error().text().shown(words_for_test()));
    EXPECT_EQ(Json::parse(*remote), Json::parse(*local));
    for (const auto& hit : Json::parse(*remote)) {
      EXPECT_EQ(hit["session_id"], (*rows)[0].id);
      EXPECT_EQ(hit["project_path"], "/tmp/ro-gem/project");
      EXPECT_EQ(hit["title"], *(*rows)[0].title);
    }
    EXPECT_EQ(Json::parse(*remote).empty(), std::string(query) == "no such words");
  }
}

// A host's Gemini CLI home whose projects.json is missing, broken or names
// other folders lists and searches as this machine reads the same home.
TEST(RemoteProviderSearch, GeminiWithoutAReadableProjectsFileAnswersAsHere) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"missing", std::nullopt},
      {"broken", "{\"projects\": {\"/tmp/ro-gem/project\": "},
      {"not an object", "[1, 2]"},
      {"other folders", R"({"projects": {"/elsewhere": "elsewhere"}})"},
  };
  for (const auto& [label, projects] : cases) {
    SCOPED_TRACE(label);
    test2::Home h;
    h.env.unset("GEMINI_HOME");
    std::error_code ec;
    stdfs::copy(stdfs::path(BRINVEL_SOURCE_DIR) / "tests/fixtures/gemini/compress", h.home() / ".gemini",
                stdfs::copy_options::recursive, ec);
    ASSERT_FALSE(ec) << ec.message();
    stdfs::remove(h.home() / ".gemini/projects.json");
    if (projects) test2::put(h.home() / ".gemini/projects.json", *projects);
    auto host = shell_remote_host(std::make_shared<testing::LocalShell>(h.home()), "h", nullptr);
    auto local = providers::GeminiProvider().search_sessions_json("walrus", 50);
    auto remote = host.provider_sessions->search_sessions_json("gemini", "walrus", 50);
    ASSERT_TRUE(local.ok() && remote.ok()) << (remote.ok() ? local.error().text().shown(words_for_test()) : remote.error().text().shown(words_for_test()));
    EXPECT_FALSE(Json::parse(*local).empty());
    EXPECT_EQ(Json::parse(*remote), Json::parse(*local));
    for (const char* project : {"/tmp/ro-gem/project", "/elsewhere"}) {
      auto here = providers::GeminiProvider().list_sessions(project);
      auto there = host.provider_sessions->list_sessions("gemini", project);
      ASSERT_TRUE(here.ok() && there.ok()) << (there.ok() ? here.error().text().shown(words_for_test()) : there.error().text().shown(words_for_test()));
      ASSERT_EQ(there->size(), here->size()) << project;
      for (std::size_t i = 0; i < here->size(); ++i) {
        EXPECT_EQ((*there)[i].id, (*here)[i].id);
        EXPECT_EQ((*there)[i].title, (*here)[i].title);
        EXPECT_EQ((*there)[i].project_path, (*here)[i].project_path);
        EXPECT_EQ((*there)[i].created_at, (*here)[i].created_at);
        EXPECT_EQ((*there)[i].updated_at, (*here)[i].updated_at);
        EXPECT_EQ((*there)[i].message_count, (*here)[i].message_count);
      }
    }
  }
}

namespace {

// A host whose Gemini CLI home holds two chats of one project, one naming
// its start and one not, each file with its own birth and last write there.
class DatedGeminiHost final : public remote::RemoteShell {
 public:
  static inline const std::string kProject = "/srv/dated";
  DatedGeminiHost() {
    using namespace std::string_literals;
    const std::string chats = "./tmp/" + providers::gemini_project_hash(kProject) + "/chats/";
    auto chat = [&](const std::string& id, const char* start) {
      Json j{{"sessionId", id}, {"projectHash", providers::gemini_project_hash(kProject)},
             {"messages", Json::array({{{"type", "user"}, {"content", "hello " + id}}})}};
      if (start) j["startTime"] = start;
      return encoding::base64_encode(j.dump());
    };
    names_ = "===ROOT===/h/.gemini\n===NAMES===\n"s + chats + "session-bare.json" + '\0' + chats +
             "session-started.json" + '\0';
    files_ = "===FILE===\n===MTIME===1769850300 1769800000\n" + chat("gm-bare", nullptr) +
             "\n===FILE===\n===MTIME===1769850400 1769800100\n" + chat("gm-started", "2026-01-31T09:05:07.000Z") +
             "\n";
  }
  Result<remote::RemoteExec> exec(const std::string& script, const std::optional<std::string>&) override {
    return remote::RemoteExec{script.find("===NAMES===") != std::string::npos ? names_ : files_, "", 0};
  }

 private:
  std::string names_, files_;
};

}  // namespace

// A Gemini CLI chat naming no start is dated on a host by its file's birth
// and last write there, as the local listing dates it by its own file's (a
// copy's birth is the copy's); one naming its start keeps it.
TEST(RemoteProviderListing, GeminiChatsWithoutAStartAreDatedByTheHostsFileTimes) {
  auto host = shell_remote_host(std::make_shared<DatedGeminiHost>(), "h", nullptr);
  auto rows = host.provider_sessions->list_sessions("gemini", DatedGeminiHost::kProject);
  ASSERT_TRUE(rows.ok()) << rows.error().text().shown(words_for_test());
  std::map<std::string, std::pair<std::string, std::string>> dated;
  for (const auto& s : *rows) dated[s.id] = {s.created_at, s.updated_at};
  using Dates = std::map<std::string, std::pair<std::string, std::string>>;
  EXPECT_EQ(dated, (Dates{{"gm-bare", {time_text::local(1769800000), time_text::local(1769850300)}},
                          {"gm-started", {time_text::local(*providers::parse_rfc3339("2026-01-31T09:05:07.000Z")),
                                          time_text::local(1769850400)}}}));
}

// The same host's chats searched: each hit names the session and title of
// the host listing's row for it, whether the chat names its start or is
// dated by the host's file times, and carries no time its message does not
// name. (The project is left to projects.json, which this host lacks: a
// hashed folder name is not read back into a path, here or on a host.)
TEST(RemoteProviderSearch, GeminiHitsOnAHostNameTheHostListingsRows) {
  auto host = shell_remote_host(std::make_shared<DatedGeminiHost>(), "h", nullptr);
  auto rows = host.provider_sessions->list_sessions("gemini", DatedGeminiHost::kProject);
  ASSERT_TRUE(rows.ok()) << rows.error().text().shown(words_for_test());
  std::map<std::string, Json> listed;
  for (const auto& s : *rows)
    listed[s.id] = Json{{"session_id", s.id}, {"provider_id", "gemini"}, {"title", *s.title}};
  auto reply = host.provider_sessions->search_sessions_json("gemini", "HELLO", 50);
  ASSERT_TRUE(reply.ok()) << reply.error().text().shown(words_for_test());
  std::map<std::string, Json> found;
  for (const auto& hit : Json::parse(*reply)) {
    EXPECT_TRUE(!hit.contains("timestamp") || hit["timestamp"].is_null()) << hit.dump();
    EXPECT_EQ(hit["matched_text"], "hello " + hit["session_id"].get<std::string>());
    found[hit["session_id"]] = Json{{"session_id", hit["session_id"]}, {"provider_id", hit["provider_id"]},
                                    {"title", hit["title"]}};
  }
  EXPECT_EQ(found, listed);
  EXPECT_EQ(found.size(), 2u);
}

// A host that answers with paths leading out of the copy's folder gets none
// of them written: only plain relative names are copied and searched (and a
// file time past any clock is not taken).
TEST(RemoteProviderSearch, PathsFromTheHostNeverLeaveThePrivateCopy) {
  testing::TempDir tmp;
  testing::EnvGuard env;
  env.set("TMPDIR", tmp.path().string());
  const std::string cid = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a51";
  const std::string rollout =
      Json{{"timestamp", "t"}, {"type", "session_meta"}, {"payload", {{"id", cid}, {"cwd", "/p"}}}}.dump() + "\n" +
      Json{{"timestamp", "t"},
           {"type", "response_item"},
           {"payload", {{"type", "message"}, {"role", "user"}, {"content", {{{"type", "input_text"}, {"text", "kiwi"}}}}}}}
          .dump() +
      "\n";
  const std::string b64 = encoding::base64_encode(rollout);
  // A host answering the pick with `names` and every transfer with `files`.
  class Scripted final : public remote::RemoteShell {
   public:
    Scripted(std::string names, std::string files) : names_(std::move(names)), files_(std::move(files)) {}
    Result<remote::RemoteExec> exec(const std::string& script, const std::optional<std::string>&) override {
      return remote::RemoteExec{script.find("===NAMES===") != std::string::npos ? names_ : files_, "", 0};
    }

   private:
    std::string names_, files_;
  };
  using namespace std::string_literals;
  const std::string names = "===NAMES===\n./../../escape-a.jsonl\0./x/../../escape-b.jsonl\0/abs/escape-c.jsonl\0"s +
                            "./2026/rollout-" + cid + ".jsonl\0"s;
  const std::string files = "===FILE===\n" + b64 + "\n===FILE===\n" + b64 + "\n===FILE===\n" + b64 +
                            "\n===FILE===\n===MTIME===9223372036854775807\n" + b64 + "\n";
  auto host = shell_remote_host(std::make_shared<Scripted>(names, files), "h", nullptr);
  auto reply = host.provider_sessions->search_sessions_json("codex", "kiwi", 50);
  ASSERT_TRUE(reply.ok()) << reply.error().text().shown(words_for_test());
  auto hits = Json::parse(*reply);
  ASSERT_EQ(hits.size(), 1u) << *reply;
  EXPECT_EQ(hits[0]["session_id"], cid);
  for (auto it = stdfs::recursive_directory_iterator(tmp.path()); it != stdfs::recursive_directory_iterator(); ++it)
    EXPECT_EQ(it->path().filename().string().find("escape"), std::string::npos) << it->path();
  EXPECT_FALSE(stdfs::exists("/abs/escape-c.jsonl"));

  // Kimi Code's index names folders by the host's absolute paths: only those
  // under the host's Kimi home are moved into the copy. A line naming a real
  // session folder outside it, or one that ".." would lead there from the
  // copy, is dropped and never read, though the folder holds the query.
  const std::string wire = Json{{"type", "turn.prompt"}, {"input", {{{"type", "text"}, {"text", "kiwi"}}}}}.dump() + "\n";
  for (const char* outside : {"outside/k-abs", "outside/k-dot"})
    test2::put(tmp.path() / outside / "agents/main/wire.jsonl", wire);
  auto line = [](const std::string& id, const std::string& dir) {
    return Json{{"sessionId", id}, {"sessionDir", dir}, {"workDir", "/w/" + id}}.dump() + "\n";
  };
  const std::string root = "/h/.kimi-code";
  const std::string index = line("k-good", root + "/sessions/w/k-good/") +
                            line("k-abs", (tmp.path() / "outside/k-abs").string()) +
                            line("k-dot", root + "/sessions/../../../outside/k-dot") +
                            line("k-sibling", root + "-evil/sessions/w/k-good") + line("k-rel", "sessions/w/k-good") +
                            "not json\n";
  const std::string kimi_names = "===ROOT===" + root + "\n===ROOT===/real" + root +
                                 "\n===NAMES===\n=./session_index.jsonl\0./sessions/w/k-good/agents/main/wire.jsonl\0"s;
  const std::string kimi_files = "===FILE===\n===MTIME===1769850300\n" + encoding::base64_encode(index) +
                                 "\n===FILE===\n===MTIME===1769850300\n" + encoding::base64_encode(wire) + "\n";
  auto kimi_host = shell_remote_host(std::make_shared<Scripted>(kimi_names, kimi_files), "h", nullptr);
  auto kimi = kimi_host.provider_sessions->search_sessions_json("kimi-code", "kiwi", 50);
  ASSERT_TRUE(kimi.ok()) << kimi.error().text().shown(words_for_test());
  auto kimi_hits = Json::parse(*kimi);
  ASSERT_EQ(kimi_hits.size(), 1u) << *kimi;
  EXPECT_EQ(kimi_hits[0]["session_id"], "k-good");
  EXPECT_EQ(kimi_hits[0]["project_path"], "/w/k-good");

  // The index as the copy keeps it: each host name of the home maps, nothing else stays.
  testing::TempDir copy;
  test2::put(copy.path() / "session_index.jsonl",
             index + line("k-resolved", "/real" + root + "/sessions/w/k-r") + line("k-home", root));
  ASSERT_TRUE(map_kimi_index_into_copy(copy.path(), {root, "/real" + root}).ok());
  std::ifstream kept(copy.path() / "session_index.jsonl");
  std::vector<std::pair<std::string, std::string>> dirs;
  for (std::string l; std::getline(kept, l);) {
    auto j = Json::parse(l);
    dirs.emplace_back(j["sessionId"], j["sessionDir"]);
  }
  const std::vector<std::pair<std::string, std::string>> want = {
      {"k-good", (copy.path() / "sessions/w/k-good").string()}, {"k-resolved", (copy.path() / "sessions/w/k-r").string()}};
  EXPECT_EQ(dirs, want);
}

// OpenCode's database comes over whole with its write-ahead log: a message
// still only in the log (the writer has not checkpointed) is found on the
// host as the local search finds it. A database past the ceiling, or a
// transfer cut before its end, is refused with a text saying so.
TEST(RemoteProviderSearch, OpenCodeDatabaseComesOverWithItsLogWithinItsCeiling) {
  test2::Home h;
  const stdfs::path home = h.home();
  test2::write_stores(home);
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open((home / ".local/share/opencode/opencode.db").c_str(), &writer), SQLITE_OK);
  test2::db_exec(writer, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                         "INSERT INTO session VALUES ('s-wal', 'In the log', '/home/u/wal', 3, 3, NULL);"
                         "INSERT INTO message VALUES ('mw1', 's-wal', 3, '{\"role\":\"user\",\"time\":{\"created\":3}}');"
                         "INSERT INTO part VALUES ('w1', 'mw1', 's-wal', 3, '{\"type\":\"text\",\"text\":\"a logged kiwi\"}');");
  ASSERT_TRUE(stdfs::exists(home / ".local/share/opencode/opencode.db-wal"));
  auto host = shell_remote_host(std::make_shared<testing::LocalShell>(
                                    home, std::map<std::string, std::string>{}, std::vector<std::string>{"XDG_DATA_HOME"}),
                                "h", nullptr);
  auto remote = host.provider_sessions->search_sessions_json("opencode", "logged KIWI", 50);
  auto local = providers::OpenCodeProvider().search_sessions_json("logged KIWI", 50);
  sqlite3_close(writer);
  ASSERT_TRUE(remote.ok()) << remote.error().text().shown(words_for_test());
  ASSERT_TRUE(local.ok()) << local.error().text().shown(words_for_test());
  ASSERT_EQ(Json::parse(*remote).size(), 1u) << *remote;
  EXPECT_EQ(Json::parse(*remote)[0]["session_id"], "s-wal");
  EXPECT_EQ(*remote, *local);

  class Answering final : public remote::RemoteShell {
   public:
    Answering(std::string out, int status) : out_(std::move(out)), status_(status) {}
    Result<remote::RemoteExec> exec(const std::string&, const std::optional<std::string>&) override {
      return remote::RemoteExec{out_, "", status_};
    }

   private:
    std::string out_;
    int status_;
  };
  struct Case {
    std::string out;
    int status;
    std::string text;  // empty: an empty answer
  };
  const Case cases[] = {
      {"===SIZE===300000000\n", 45, "OpenCode 数据库过大（300000000 字节，上限 134217728 字节）"},
      {"===SIZE===10\n===DB===\nU1FMaXRl", -1, "SSH 连接在传输过程中断开"},
      {"", 0, ""},  // no database on the host
  };
  for (const auto& c : cases) {
    auto answering = shell_remote_host(std::make_shared<Answering>(c.out, c.status), "h", nullptr);
    auto r = answering.provider_sessions->search_sessions_json("opencode", "kiwi", 50);
    if (c.text.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
      EXPECT_EQ(*r, "[]");
    } else {
      ASSERT_FALSE(r.ok()) << c.out;
      EXPECT_NE(r.error().text().shown(words_for_test()).find(c.text), std::string::npos) << r.error().text().shown(words_for_test());
    }
  }
}

// The listener the SSH subsystem tells of hosts as they come and go: a
// connected shell becomes the host's seams in the registry, read over that
// shell; a dropped host leaves it; once the program's state is gone (its
// exit) nothing is connected any more.
TEST(RemoteHostListener, ConnectsTheHostsSeamsOverItsShellAndDropsThem) {
  testing::TempDir home;
  const std::string id = "0f1e2d3c-aaaa-4bbb-8ccc-123456789abc";
  test2::put(home.path() / ".claude/projects/-srv-app" / (id + ".jsonl"), "{}\n");
  auto shell = std::make_shared<testing::LocalShell>(home.path());
  auto hosts = std::make_shared<RemoteHosts>();
  auto state = std::make_shared<platform::AppState>();
  auto listener = library_shell_listener(hosts, state);

  listener->connected("h1", shell, [] { return std::optional<RemoteToolEnv>(); });
  auto library = hosts->session_library("h1");
  ASSERT_TRUE(library);
  EXPECT_TRUE(hosts->provider_sessions("h1"));
  EXPECT_FALSE(hosts->session_library("h2"));
  auto listed = hosts->provider_sessions("h1")->list_sessions("claude-code", "");
  ASSERT_TRUE(listed.ok()) << listed.error().text().shown(words_for_test());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, id);

  listener->disconnected("h1");
  EXPECT_FALSE(hosts->session_library("h1"));
  EXPECT_FALSE(hosts->provider_sessions("h1"));

  // The seams held the state; with the last of them gone, so is the state.
  library.reset();
  state.reset();
  listener->connected("h1", shell, {});
  EXPECT_FALSE(hosts->session_library("h1"));
}

}  // namespace
}  // namespace brinvel::sessions
