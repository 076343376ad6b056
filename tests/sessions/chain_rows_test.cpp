// Claude Code's conversations read the same through every row that reads
// them: the provider's listing, count, reader, title and exports give what
// the session library's reader gives, and a conversation /clear carried on
// into later transcripts is listed once, as discovery lists it, and found by
// the search under that row. Runs the
// program's own command-line front in a private HOME, so the start-up that
// joins the provider to the library's reader is the one a person runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/json.h"
#include "base/process.h"
#include "base/testing.h"
#include "sessions/fixture.h"

namespace brinvel {
namespace {

namespace stdfs = std::filesystem;

const stdfs::path kFixtures = stdfs::path(BRINVEL_SOURCE_DIR) / "tests/fixtures";
const std::string kInvoke = std::string(BRINVEL_BIN_DIR) + "/brinvel-invoke";

class ClaudeRowsAgree : public ::testing::Test {
 protected:
  brinvel::testing::TempDir dir;

  void SetUp() override {
    stdfs::create_directories(dir / "home/.claude");
    stdfs::create_directories(dir / "tmp");
    stdfs::copy(kFixtures / "claude_code/today/projects", dir / "home/.claude/projects",
                stdfs::copy_options::recursive);
  }

  Json ok(const std::string& command, const Json& args) {
    process::Command cmd(kInvoke, {command, args.dump()});
    cmd.env["HOME"] = (dir / "home").string();
    cmd.env["XDG_DATA_HOME"] = (dir / "xdg").string();
    cmd.env["BRINVEL_LOG_DIR"] = (dir / "logs").string();
    cmd.env["TMPDIR"] = (dir / "tmp").string();
    cmd.env["CLAUDE_CONFIG_DIR"] = std::nullopt;
    auto r = process::run_child_with_timeout(cmd, 60);
    EXPECT_TRUE(r.ok()) << command;
    if (!r.ok()) return nullptr;
    EXPECT_TRUE(r->status.exited && r->status.code == 0) << command << ": " << r->err;
    auto parsed = Json::parse(r->out, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << command << ": " << r->out;
    return parsed;
  }
};

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The messages as both readers name them: role, words and time.
Json comparable(const Json& messages) {
  Json out = Json::array();
  for (const auto& m : messages) out.push_back({m["role"], m["content"], m["timestamp"]});
  return out;
}

std::size_t spoken(const Json& messages) {
  std::size_t n = 0;
  for (const auto& m : messages) n += m["role"] == "human" || m["role"] == "assistant";
  return n;
}

// Each message's words appear in the document in the conversation's order.
void expect_in_order(const std::string& doc, const Json& messages, const std::string& what) {
  std::size_t at = 0;
  for (const auto& m : messages) {
    const auto words = m["content"].get<std::string>();
    auto found = doc.find(words, at);
    EXPECT_NE(found, std::string::npos) << what << " lacks, or misplaces: " << words;
    if (found != std::string::npos) at = found + words.size();
  }
}

TEST_F(ClaudeRowsAgree, EveryRowReadsTheConversationTheLibraryReads) {
  struct Case {
    std::string project, session, title;
    std::size_t parts;  // transcripts the conversation spans
  };
  // Every transcript of the fixture: three conversations of one transcript,
  // one carried on after /clear while another terminal wrote in the folder,
  // and one carried on after /clear past a long pause.
  const std::vector<Case> cases = {
      {"/tmp/fx/interactive", "ddcc6eb1-624a-4c89-a9fe-4b65d1a1554a", "kiwi one", 1},
      {"/tmp/fx/headless", "52172835-f244-4a8b-8cbb-71ff33c20bcf", "lemon one", 1},
      {"/tmp/fx/failed", "259fd91f-f40f-481a-8ba2-a7b47af00a86", "mango fails", 1},
      {"/tmp/fx/two", "03f406b0-066e-4cc6-9bf2-292898eec243", "apple one", 2},
      {"/tmp/fx/two", "22cfd0cd-bda3-45fa-9bd0-532c6f601c81", "apple one", 2},
      {"/tmp/fx/two", "3c710a4d-53ac-4c1f-9af9-576b09ff8197", "banana one from terminal B", 1},
      {"/tmp/fx/idle", "0c82b08a-6e2a-4f2d-abdd-9d3447bcb9b8", "cherry one", 2},
      {"/tmp/fx/idle", "2b3025ce-c6c0-4ea3-8630-e3b1e095b5b9", "cherry one", 2},
  };
  std::map<std::string, Json> listings;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session);
    const Json ref = {{"providerId", "claude-code"}, {"sessionRef", c.session}, {"projectPath", c.project}};
    const Json library = ok("read_session_messages", {{"projectPath", c.project}, {"claudeSessionId", c.session}});
    ASSERT_TRUE(library.is_array());
    ASSERT_FALSE(library.empty());
    std::size_t separators = 0;
    for (const auto& m : library) separators += m["role"] == "system";
    EXPECT_EQ(separators, c.parts - 1);

    const Json provider = ok("read_provider_messages", ref);
    EXPECT_EQ(comparable(provider), comparable(library));
    EXPECT_EQ(ok("count_provider_messages", ref), spoken(library));
    EXPECT_EQ(ok("get_provider_session_title", ref), c.title);

    // The listing holds the conversation once, under its newest transcript,
    // counted and titled as read.
    if (!listings.count(c.project))
      listings[c.project] = ok("list_provider_sessions", {{"providerId", "claude-code"}, {"projectPath", c.project}});
    const Json* row = nullptr;
    for (const auto& r : listings[c.project]) {
      const Json read = ok("read_session_messages", {{"projectPath", c.project}, {"claudeSessionId", r["id"]}});
      if (comparable(read) != comparable(library)) continue;
      EXPECT_EQ(row, nullptr) << "the conversation is listed twice: " << r["id"];
      row = &r;
    }
    ASSERT_NE(row, nullptr) << "the conversation is not listed";
    EXPECT_EQ((*row)["message_count"], spoken(library));
    EXPECT_EQ((*row)["title"], c.title);
    // A search for its first words finds it under its listed row, whichever
    // of its transcripts holds them; no hit names a transcript not listed.
    const Json hits = ok("search_provider_sessions", {{"providerId", "claude-code"}, {"query", c.title}});
    bool named = false;
    for (const auto& hit : hits) {
      bool listed = false;
      for (const auto& r : listings[c.project]) listed = listed || r["id"] == hit["session_id"];
      if (hit["project_path"] == c.project) {
        EXPECT_TRUE(listed) << hit.dump();
      }
      named = named || (hit["session_id"] == (*row)["id"] && hit["title"] == c.title);
    }
    EXPECT_TRUE(named) << hits.dump();
    // The library's own search names the same row.
    std::string folder = c.project;
    std::replace(folder.begin(), folder.end(), '/', '-');
    const Json content_hits = ok("search_sessions_content", {{"query", c.title}});
    bool content_named = false;
    for (const auto& hit : content_hits) {
      if (hit["project"] != folder) continue;
      bool listed = false;
      for (const auto& r : listings[c.project]) listed = listed || r["id"] == hit["session_id"];
      EXPECT_TRUE(listed) << hit.dump();
      content_named = content_named || hit["session_id"] == (*row)["id"];
    }
    EXPECT_TRUE(content_named) << content_hits.dump();

    const std::string markdown = ok("export_provider_markdown", ref).get<std::string>();
    expect_in_order(markdown, library, "markdown export");
    const std::string temp = ok("export_provider_markdown_temp", {{"providerId", "claude-code"},
                                                                   {"sessionRef", c.session},
                                                                   {"projectPath", c.project},
                                                                   {"sessionTitle", c.title}})
                                 .get<std::string>();
    expect_in_order(file_text(temp), library, "markdown file");
    const auto html = (dir / (c.session + ".html")).string();
    ok("export_provider_html", {{"providerId", "claude-code"},
                                {"sessionRef", c.session},
                                {"projectPath", c.project},
                                {"sessionTitle", c.title},
                                {"savePath", html}});
    expect_in_order(file_text(html), library, "html export");
  }
  // Discovery offers the same conversations as the listings.
  const Json found = ok("discover_external_sessions", {{"providerId", "claude-code"}});
  std::set<std::string> discovered, listed;
  for (const auto& c : found["candidates"]) discovered.insert(c["cli_session_id"].get<std::string>());
  for (const auto& [project, rows] : listings)
    for (const auto& r : rows) listed.insert(r["id"].get<std::string>());
  EXPECT_EQ(discovered, listed);
}

// A chain whose first transcript is gone (never archived) is titled by its
// first transcript still there, by the listing and by the title row alike,
// whichever member names it.
TEST_F(ClaudeRowsAgree, AChainWhoseFirstTranscriptIsGoneIsTitledAsListed) {
  const auto folder = dir / "home/.claude/projects/-work-app";
  stdfs::create_directories(folder);
  for (const auto& e : stdfs::directory_iterator(kFixtures / "claude_code/chain/projects/-work-app"))
    if (e.path().extension() == ".jsonl") stdfs::copy_file(e.path(), folder / e.path().filename());
  stdfs::remove(folder / "70c1101c-d1fc-4b54-b597-57dd65bc1573.jsonl");
  const std::string project = "/work/app";
  const Json rows = ok("list_provider_sessions", {{"providerId", "claude-code"}, {"projectPath", project}});
  const Json* chain = nullptr;
  for (const auto& r : rows)
    if (r["id"] == "61b1b84f-3420-43e2-ab24-405d0989772d") chain = &r;
  ASSERT_NE(chain, nullptr) << rows.dump();
  for (const char* member : {"e973a1ee-d919-4150-acc6-c44730a7cc28", "61b1b84f-3420-43e2-ab24-405d0989772d"}) {
    const Json ref = {{"providerId", "claude-code"}, {"sessionRef", member}, {"projectPath", project}};
    EXPECT_EQ(ok("get_provider_session_title", ref), (*chain)["title"]) << member;
  }
}


// A conversation /clear carried on into another project's folder (the
// session resumed there) is one conversation through every row: read,
// counted, titled and exported whole from either transcript, listed once
// under the project of its newest transcript (not under the first one's),
// found by the searches, offered once by discovery, and one statistics row.
TEST_F(ClaudeRowsAgree, AChainGoingOnInAnotherProjectFolderIsOneConversation) {
  using sessions_test::MovedChain;
  sessions_test::lay_out_moved_chain(dir / "home/.claude/projects");
  const std::string first = MovedChain::kFirst, last = MovedChain::kLast;
  const std::pair<std::string, std::string> members[] = {{first, MovedChain::kFirstProject},
                                                         {last, MovedChain::kLastProject}};
  Json whole;
  std::string title;
  for (const auto& [session, project] : members) {
    SCOPED_TRACE(session);
    const Json ref = {{"providerId", "claude-code"}, {"sessionRef", session}, {"projectPath", project}};
    const Json library = ok("read_session_messages", {{"projectPath", project}, {"claudeSessionId", session}});
    ASSERT_TRUE(library.is_array());
    // Both transcripts, a separator between: a prompt and its reply on each side.
    std::size_t separators = 0;
    for (const auto& m : library) separators += m["role"] == "system";
    EXPECT_EQ(separators, 1u);
    EXPECT_EQ(spoken(library), 4u);
    if (whole.is_null()) whole = comparable(library);
    EXPECT_EQ(comparable(library), whole);
    EXPECT_EQ(comparable(ok("read_provider_messages", ref)), whole);
    EXPECT_EQ(ok("count_provider_messages", ref), 4u);
    const Json t = ok("get_provider_session_title", ref);
    ASSERT_TRUE(t.is_string());
    if (title.empty()) title = t.get<std::string>();
    EXPECT_EQ(t, title);
    expect_in_order(ok("export_provider_markdown", ref).get<std::string>(), library, "markdown export");
  }
  const Json moved = ok("list_provider_sessions", {{"providerId", "claude-code"}, {"projectPath", MovedChain::kLastProject}});
  ASSERT_EQ(moved.size(), 1u) << moved.dump();
  EXPECT_EQ(moved[0]["id"], last);
  EXPECT_EQ(moved[0]["project_path"], MovedChain::kLastProject);
  EXPECT_EQ(moved[0]["message_count"], 4u);
  EXPECT_EQ(moved[0]["title"], title);
  EXPECT_EQ(ok("list_provider_sessions", {{"providerId", "claude-code"}, {"projectPath", MovedChain::kFirstProject}}),
            Json::array());
  // The first transcript's words are found under the conversation's row.
  bool named = false;
  for (const auto& hit : ok("search_provider_sessions", {{"providerId", "claude-code"}, {"query", title}})) {
    EXPECT_NE(hit["session_id"], first) << hit.dump();
    named = named || (hit["session_id"] == last && hit["title"] == title);
  }
  EXPECT_TRUE(named);
  bool content_named = false;
  for (const auto& hit : ok("search_sessions_content", {{"query", title}})) {
    EXPECT_NE(hit["session_id"], first) << hit.dump();
    content_named = content_named || hit["session_id"] == last;
  }
  EXPECT_TRUE(content_named);
  std::set<std::string> offered;
  const Json found = ok("discover_external_sessions", {{"providerId", "claude-code"}});
  for (const auto& c : found["candidates"]) offered.insert(c["cli_session_id"].get<std::string>());
  EXPECT_TRUE(offered.count(last)) << found.dump();
  EXPECT_FALSE(offered.count(first));
  const Json stats = ok("get_token_stats", {{"forceRefresh", true}});
  std::size_t rows = 0;
  for (const auto& s : stats["session_stats"]) {
    EXPECT_NE(s["session_id"], first) << s.dump();
    if (s["session_id"] != last) continue;
    ++rows;
    EXPECT_EQ(s["title"], title);
    EXPECT_EQ(s["project"], MovedChain::kLastProject);
    EXPECT_EQ(s["message_count"], 4u);
  }
  EXPECT_EQ(rows, 1u) << stats.dump();
}

// A copy of one transcript of a /clear chain in another project's folder
// (the same id: a folder copied by hand) is that transcript, no conversation
// of its own: discovery offers the chain once, and the statistics row counts
// its messages once, as the listing does.
TEST_F(ClaudeRowsAgree, ACopyOfAChainsTranscriptInAnotherFolderIsThatTranscript) {
  using sessions_test::MovedChain;
  const auto from = kFixtures / "claude_code/clear/projects/-work-app";
  const std::string first = MovedChain::kFirst, last = MovedChain::kLast;
  for (const std::string& copied : {first, last}) {
    SCOPED_TRACE(copied);
    const auto projects = dir / "home/.claude/projects";
    std::error_code ec;
    stdfs::remove_all(projects / "-work-app", ec);
    stdfs::remove_all(projects / "-work-copy", ec);
    stdfs::remove_all(dir / "xdg", ec);
    stdfs::create_directories(projects / "-work-copy");
    stdfs::copy(from, projects / "-work-app", stdfs::copy_options::recursive);
    stdfs::copy_file(from / (copied + ".jsonl"), projects / "-work-copy" / (copied + ".jsonl"));
    const Json listed = ok("list_provider_sessions", {{"providerId", "claude-code"}, {"projectPath", "/work/app"}});
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["id"], last);
    EXPECT_EQ(listed[0]["message_count"], 4u);
    std::size_t offered = 0;
    const Json found = ok("discover_external_sessions", {{"providerId", "claude-code"}});
    for (const auto& c : found["candidates"])
      if (c["cli_session_id"] == first || c["cli_session_id"] == last) {
        ++offered;
        EXPECT_EQ(c["cli_session_id"], last) << c.dump();
        EXPECT_EQ(c["message_count"], 4u) << c.dump();
      }
    EXPECT_EQ(offered, 1u);
    std::size_t rows = 0;
    const Json stats = ok("get_token_stats", {{"forceRefresh", true}});
    for (const auto& st : stats["session_stats"])
      if (st["session_id"] == first || st["session_id"] == last) {
        ++rows;
        EXPECT_EQ(st["session_id"], last) << st.dump();
        EXPECT_EQ(st["message_count"], 4u) << st.dump();
      }
    EXPECT_EQ(rows, 1u);
  }
}

// What one transcript spent, read by hand from its lines: its replies, each
// once (a reply Claude Code writes once per content block, with the same
// usage), and the spend its last cost-state record counts.
struct HandCount {
  std::set<std::string> made, copied;  // reply keys: its own, and those a fork or /branch copied
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> tokens;  // key -> input, output
  std::uint64_t agent_in = 0, agent_out = 0;
  bool agent_counted = false;
};

HandCount hand_count(const stdfs::path& transcript) {
  HandCount h;
  std::ifstream in(transcript);
  for (std::string line; std::getline(in, line);) {
    const Json j = Json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    if (j.value("type", "") == "cost-state") {
      h.agent_counted = true;
      h.agent_in = h.agent_out = 0;
      for (const auto& [model, m] : j["modelUsage"].items()) {
        h.agent_in += m.value("inputTokens", std::uint64_t{0});
        h.agent_out += m.value("outputTokens", std::uint64_t{0});
      }
      continue;
    }
    if (j.value("type", "") != "assistant" || !j["message"].contains("usage")) continue;
    const std::string key = j["message"].value("id", "") + ":" + j.value("requestId", j.value("requestRef", ""));
    const bool copy = j.contains("requestSessionId") && j["requestSessionId"] != j["sessionId"];
    (copy ? h.copied : h.made).insert(key);
    h.tokens[key] = {j["message"]["usage"].value("input_tokens", std::uint64_t{0}),
                     j["message"]["usage"].value("output_tokens", std::uint64_t{0})};
  }
  return h;
}

// The token statistics have a row for each row the listing shows, named by
// it (id, title, last written) and counting its messages: a /clear chain is
// one row with its transcripts' figures. The totals are the hand count of
// the records on disk: every reply once (a fork's and a /branch's copies
// with the session that made them), and a session's spend the agent's own
// count where it is more than its replies (the calls around a turn).
TEST_F(ClaudeRowsAgree, TokenStatisticsRowsAreTheListingsRows) {
  struct Case {
    const char* fixture;
    std::vector<std::string> projects;
    std::size_t rows, transcripts;
  };
  const Case cases[] = {
      {"claude_code/today/projects",
       {"/tmp/fx/interactive", "/tmp/fx/headless", "/tmp/fx/failed", "/tmp/fx/two", "/tmp/fx/idle"}, 6, 8},
      {"claude_code/switched/projects", {"/tmp/rev98/b/p/resume", "/tmp/rev98/d/p/fork"}, 0, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    const auto projects = dir / "home/.claude/projects";
    stdfs::remove_all(projects);
    stdfs::copy(kFixtures / c.fixture, projects, stdfs::copy_options::recursive);
    struct Row {
      std::uint64_t messages;
      Json title;
      std::string updated;
    };
    std::map<std::string, Row> listed, counted;
    for (const auto& project : c.projects)
      for (const auto& r : ok("list_provider_sessions", {{"providerId", "claude-code"}, {"projectPath", project}}))
        listed[r["id"].get<std::string>()] = {r["message_count"].get<std::uint64_t>(), r["title"],
                                              r["updated_at"].get<std::string>()};
    if (c.rows) {
      EXPECT_EQ(listed.size(), c.rows);
    }
    const Json stats = ok("get_token_stats", {{"forceRefresh", true}});
    for (const auto& s : stats["session_stats"])
      counted[s["session_id"].get<std::string>()] = {s["message_count"].get<std::uint64_t>(), s["title"],
                                                     s["last_modified"].get<std::string>()};
    // A row without a title is named by none in the statistics.
    for (auto& [id, r] : listed)
      if (r.title.is_null()) r.title = "";
    EXPECT_EQ(counted.size(), listed.size());
    for (const auto& [id, r] : listed) {
      ASSERT_TRUE(counted.count(id)) << "no statistics row for the listed " << id << ": " << stats.dump();
      EXPECT_EQ(counted[id].messages, r.messages) << id;
      EXPECT_EQ(counted[id].title, r.title) << id;
      EXPECT_EQ(counted[id].updated, r.updated) << id;
    }
    EXPECT_EQ(stats["total_sessions"], listed.size());

    std::vector<HandCount> files;
    std::set<std::string> made_anywhere;
    for (const auto& e : stdfs::recursive_directory_iterator(projects))
      if (e.path().extension() == ".jsonl") {
        files.push_back(hand_count(e.path()));
        made_anywhere.insert(files.back().made.begin(), files.back().made.end());
      }
    EXPECT_EQ(files.size(), c.transcripts);
    std::uint64_t in = 0, out = 0;
    std::set<std::string> counted_keys;
    for (const auto& h : files) {
      std::uint64_t replies_in = 0, replies_out = 0;
      for (const auto& [key, t] : h.tokens) {
        // A copy counts with the session that made it.
        if (h.copied.count(key) && made_anywhere.count(key)) continue;
        if (!counted_keys.insert(key).second) continue;
        replies_in += t.first;
        replies_out += t.second;
      }
      // A fork's count carries on the count of the session it forked: it keeps to its replies.
      const bool own_count = h.agent_counted && h.copied.empty();
      in += own_count ? std::max(replies_in, h.agent_in) : replies_in;
      out += own_count ? std::max(replies_out, h.agent_out) : replies_out;
    }
    EXPECT_EQ(stats["total_input_tokens"], in);
    EXPECT_EQ(stats["total_output_tokens"], out);
  }
}

}  // namespace
}  // namespace brinvel
