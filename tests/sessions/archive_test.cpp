// The message archive and /clear chains over real transcripts and sessions.db.
#include "fixture.h"
#include "sessions/archive.h"
#include "sessions/claude_sessions.h"
#include "remote/local_shell.h"
#include "sessions/remote_library.h"
#include "sessions/source.h"

namespace brinvel::sessions_test {
namespace {

using namespace sessions;
using providers::claude::SessionMessage;

// Claude Code's links (read across every folder of "projects") of the
// transcripts that lie in `folder`.
std::map<std::string, std::string> links_in(const stdfs::path& projects, const stdfs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& [later, earlier] : providers::claude::clear_chain_links(projects))
    if (stdfs::exists(folder / (later + ".jsonl"))) out.emplace(later, earlier);
  return out;
}

TEST(ContentHash, SipHash13WithZeroKeys) {
  // Values of an independent implementation of SipHash-1-3.
  EXPECT_EQ(content_hash("human", "abc"), "01cf1a97aed928a4");
  char seq[15];
  for (int i = 0; i < 15; ++i) seq[i] = static_cast<char>(i);
  EXPECT_EQ(siphash13(""), 0xd1fba762150c532cULL);
  EXPECT_EQ(siphash13(std::string_view(seq, 15)), 0xf30eb725bb91c9eaULL);
}

TEST(MessageArchive, MirrorsTheLastReadingPositionByPosition) {
  World w;
  std::vector<SessionMessage> five;
  for (int i = 0; i < 5; ++i) five.push_back({i % 2 ? "assistant" : "human", "m" + std::to_string(i), "t", {}});
  archive_session_messages(w.db, "s1", "/p", five);
  ASSERT_EQ(load_archived_messages(w.db, "s1")->size(), 5u);

  // A transcript that lost its last three messages and changed one text.
  std::vector<SessionMessage> two = {five[0], {"assistant", "changed", std::nullopt, {}}};
  archive_session_messages(w.db, "s1", "/p", two);
  auto rows = load_archived_messages(w.db, "s1");
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1].content, "changed");
  EXPECT_EQ((*rows)[1].timestamp, std::nullopt);
  EXPECT_EQ((*rows)[1].content_hash, content_hash("assistant", "changed"));

  archive_session_messages(w.db, "s1", "/p", {});
  EXPECT_EQ(load_archived_messages(w.db, "s1")->size(), 2u);
  auto info = get_archive_info(w.db, "s1");
  EXPECT_EQ(info->archived_count, 2u);
  EXPECT_TRUE(info->has_archive);
  EXPECT_FALSE(get_archive_info(w.db, "none")->has_archive);
}

// Session A, then B started by /clear `gap` seconds after A's last message.
struct ClearPair {
  World& w;
  explicit ClearPair(World& world, int gap_secs, const std::string& project = "/work/app") : w(world) {
    w.transcript(project, "A",
                 {user("a1", std::nullopt, "2025-06-01T10:00:00Z", "first question"),
                  assistant("a2", "a1", "2025-06-01T10:00:05Z", "first answer")},
                 1000);
    char ts[32];
    std::snprintf(ts, sizeof ts, "2025-06-01T10:%02d:%02dZ", (5 + gap_secs) / 60, (5 + gap_secs) % 60);
    w.transcript(project, "B",
                 {clear_command("b1", ts), user("b2", "b1", ts, "second question"),
                  assistant("b3", "b2", ts, "second answer")},
                 2000);
  }
};

TEST(ClearChain, FollowsClearAndRebindsTheSession) {
  World w;
  ClearPair pair(w, 30);
  auto row = w.session("t", "/work/app", std::string("A"));
  auto chain = resolve_clear_chain(w.db, w.projects, "/work/app", "A");
  ASSERT_TRUE(chain.ok()) << chain.error().text().shown();
  EXPECT_EQ(*chain, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ((*db_get_session(w.db, row))->claude_session_id, "B");
  EXPECT_EQ(load_archived_messages(w.db, "A")->size(), 2u);
  // The archive keeps what the reader shows: the /clear command is none of it.
  EXPECT_EQ(load_archived_messages(w.db, "B")->size(), 2u);

  auto from_b = resolve_clear_chain(w.db, w.projects, "/work/app", "B");
  EXPECT_EQ(*from_b, (std::vector<std::string>{"A", "B"}));

  auto merged = collect_chain_messages(w.db, *chain, w.projects, "/work/app");
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ(merged->summary, "合并 2 个会话（JSONL 原始文件）");
  // The /clear command itself is no message: the separator stands for it.
  ASSERT_EQ(merged->messages.size(), 5u);
  EXPECT_EQ(merged->messages[2].role, "system");
  EXPECT_EQ(merged->messages[2].content, "── /clear 分界线（会话 2） ──");
  EXPECT_EQ(merged->messages[2].timestamp, merged->messages[3].timestamp);
  EXPECT_EQ(merged->messages[3].content, "second question");
}

// Two transcripts Claude Code 2.1 wrote around a /clear typed in its terminal
// (trimmed; the request blobs it now records kept): the conversation reads on
// across the separator, without the command's markup or the environment.
TEST(ClearChain, ARealClearReadsAsOneConversation) {
  World w;
  stdfs::copy(stdfs::path(BRINVEL_SOURCE_DIR) / "tests/fixtures/claude_code/clear/projects/-work-app",
              w.folder("/work/app"), stdfs::copy_options::recursive);
  auto chain = resolve_clear_chain(w.db, w.projects, "/work/app", "07227214-b700-4479-9537-194f9e16158b");
  ASSERT_TRUE(chain.ok()) << chain.error().text().shown();
  ASSERT_EQ(chain->size(), 2u);
  auto merged = collect_chain_messages(w.db, *chain, w.projects, "/work/app");
  ASSERT_TRUE(merged.ok()) << merged.error().text().shown();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& m : merged->messages) got.emplace_back(m.role, m.content);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"human", "first words alpha"},
                     {"assistant", "standin reply: first words alpha"},
                     {"system", "── /clear 分界线（会话 2） ──"},
                     {"human", "after the clear zebra"},
                     {"assistant", "standin reply: after the clear zebra"}}));
}

// One session of Claude Code 2.1 in its terminal (the transcripts it wrote,
// trimmed): a turn, a sub-agent run in the background, /clear, a turn,
// /compact, a turn, /clear, a turn; then a session forked from the last
// transcript. The three transcripts read as one conversation in order from
// any of them, with a separator at each /clear and one for the compaction;
// the commands' markup, the compaction's summary, the local command's output
// and the sub-agent's completion notice are none of the user's words. The
// fork copies the head of the transcript it came from (the /clear record
// included) and is a conversation of its own.
TEST(ClearChain, TwoClearsACompactionAndAForkReadAsClaudeCodeWroteThem) {
  World w;
  stdfs::copy(stdfs::path(BRINVEL_SOURCE_DIR) / "tests/fixtures/claude_code/chain/projects/-work-app",
              w.folder("/work/app"), stdfs::copy_options::recursive);
  const std::string one = "70c1101c-d1fc-4b54-b597-57dd65bc1573", two = "e973a1ee-d919-4150-acc6-c44730a7cc28",
                    three = "61b1b84f-3420-43e2-ab24-405d0989772d", fork = "030db86e-afc2-4bb5-9bdb-613b01d44e72";
  EXPECT_EQ(links_in(w.projects, w.folder("/work/app")),
            (std::map<std::string, std::string>{{two, one}, {three, two}}));
  const std::vector<std::pair<std::string, std::string>> whole = {
      {"human", "segment one about alpaca"},
      {"assistant", "standin reply: segment one about alpaca"},
      {"human", R"(call-tool: Agent {"description":"look up llama","prompt":"su)"},
      {"assistant", "[使用工具: Agent]"},
      {"assistant", "tool said: Async agent launched successfully. (This tool res"},
      // The answer to the sub-agent's completion notice; the notice is none of the user's.
      {"assistant", "standin reply"},
      {"system", "── /clear 分界线（会话 2） ──"},
      {"human", "segment two about bison"},
      {"assistant", "standin reply: segment two about bison"},
      {"system", std::string(providers::claude::kCompactionSeparator)},
      {"human", "after compact yak"},
      {"assistant", "standin reply: after compact yak"},
      {"system", "── /clear 分界线（会话 3） ──"},
      {"human", "segment three about camel"},
      {"assistant", "standin reply: segment three about camel"}};
  for (const auto& sid : {one, two, three}) {
    auto chain = resolve_clear_chain(w.db, w.projects, "/work/app", sid);
    ASSERT_TRUE(chain.ok()) << chain.error().text().shown();
    EXPECT_EQ(*chain, (std::vector<std::string>{one, two, three})) << sid;
    auto merged = collect_chain_messages(w.db, *chain, w.projects, "/work/app");
    ASSERT_TRUE(merged.ok()) << merged.error().text().shown();
    std::vector<std::pair<std::string, std::string>> got;
    // Long texts are compared by their first 60 bytes.
    for (const auto& m : merged->messages) got.emplace_back(m.role, m.content.substr(0, 60));
    EXPECT_EQ(got, whole) << sid;
  }
  auto forked = resolve_clear_chain(w.db, w.projects, "/work/app", fork);
  ASSERT_TRUE(forked.ok());
  EXPECT_EQ(*forked, std::vector<std::string>{fork});

  // The chat view's history reads the same conversation in blocks.
  auto blocks = read_chat_history_blocks_in(w.db, w.projects, "/work/app", three);
  ASSERT_TRUE(blocks.ok()) << blocks.error().text().shown();
  std::vector<std::pair<std::string, std::string>> shown;
  for (const auto& m : *blocks)
    if (m.role != "assistant") shown.emplace_back(m.role, m.blocks[0].value("text", "").substr(0, 60));
  std::vector<std::pair<std::string, std::string>> expected;
  for (const auto& m : whole)
    if (m.first != "assistant") expected.push_back(m);
  // The tool's result is the user's record the tool answered with.
  expected.insert(expected.begin() + 2, {"human", "Async agent launched successfully. (This tool result is inte"});
  EXPECT_EQ(shown, expected);

  // Each transcript's listing count is what the reader shows of it.
  for (const auto& sid : {one, two, three, fork}) {
    auto file = w.folder("/work/app") / (sid + ".jsonl");
    auto read = providers::claude::read_claude_chain_messages(file);
    ASSERT_TRUE(read.ok());
    std::uint32_t shown = 0;
    for (const auto& m : *read) shown += m.role == "human" || m.role == "assistant";
    auto counted = providers::claude::count_transcript_messages(file);
    EXPECT_EQ(counted ? counted->messages : 0u, shown) << sid;
  }
}

// A host's conversation across /clear reads as the same transcripts read
// here: the host's project folder comes over and the same chain readers read
// it, from either transcript (the host's reader stopped at the first one).
TEST(ClearChain, AHostsConversationReadsAsHere) {
  World w;
  const auto fixture = stdfs::path(BRINVEL_SOURCE_DIR) / "tests/fixtures/claude_code/clear/projects/-work-app";
  stdfs::copy(fixture, w.folder("/work/app"), stdfs::copy_options::recursive);
  const auto host_home = w.dir / "host";
  stdfs::create_directories(host_home / ".claude/projects");
  stdfs::copy(fixture, host_home / ".claude/projects/-work-app", stdfs::copy_options::recursive);
  auto host = shell_remote_host(std::make_shared<testing::LocalShell>(host_home), "h", nullptr);
  auto here = session_source(platform::WorkspaceRef::local(), nullptr);
  auto there = session_source(platform::WorkspaceRef::remote("h"), host.sessions);
  for (const std::string sid : {"07227214-b700-4479-9537-194f9e16158b", "3e0dde22-6932-40e4-864d-c67758895280"}) {
    auto local = here->read_session_messages(w.db, "/work/app", sid);
    auto remote = there->read_session_messages(w.db, "/work/app", sid);
    ASSERT_TRUE(local.ok() && remote.ok()) << (remote.ok() ? "" : remote.error().text().shown());
    ASSERT_EQ(remote->size(), 5u) << sid;
    for (size_t i = 0; i < local->size(); ++i) {
      EXPECT_EQ((*remote)[i].role, (*local)[i].role) << sid << " " << i;
      EXPECT_EQ((*remote)[i].content, (*local)[i].content) << sid << " " << i;
    }
    auto local_blocks = here->read_chat_history_blocks(w.db, "/work/app", sid);
    auto remote_blocks = there->read_chat_history_blocks(w.db, "/work/app", sid);
    ASSERT_TRUE(local_blocks.ok() && remote_blocks.ok());
    EXPECT_EQ(to_json(*remote_blocks), to_json(*local_blocks)) << sid;
    EXPECT_NE(to_json(*remote_blocks).dump().find("after the clear zebra"), std::string::npos) << sid;
  }
  auto missing = there->read_session_messages(w.db, "/work/app", "0000-none");
  ASSERT_FALSE(missing.ok());
}

// A host reads the chains a /resume or /branch carried into another transcript
// as they read here.
TEST(ClearChain, AHostReadsASwitchedProcesssChainAsHere) {
  World w;
  const auto fixtures = stdfs::path(BRINVEL_SOURCE_DIR) / "tests/fixtures/claude_code/switched/projects";
  const auto host_home = w.dir / "host";
  struct Case {
    std::string project, folder, read_from, last;
    size_t shown;
  };
  const std::vector<Case> cases = {
      {"/tmp/rev98/b/p/resume", "-tmp-rev98-b-p-resume", "bb380c0f-df2a-43e8-8bc9-87197fefedb5", "olive five", 11},
      {"/tmp/rev98/d/p/fork", "-tmp-rev98-d-p-fork", "8d79ef12-d64a-452e-a68d-f2f4533b7c7f",
       "lime one after clearing the branch", 11},
  };
  for (const auto& c : cases) {
    stdfs::copy(fixtures / c.folder, w.folder(c.project), stdfs::copy_options::recursive);
    stdfs::create_directories(host_home / ".claude/projects");
    stdfs::copy(fixtures / c.folder, host_home / ".claude/projects" / c.folder, stdfs::copy_options::recursive);
  }
  auto host = shell_remote_host(std::make_shared<testing::LocalShell>(host_home), "h", nullptr);
  auto here = session_source(platform::WorkspaceRef::local(), nullptr);
  auto there = session_source(platform::WorkspaceRef::remote("h"), host.sessions);
  for (const auto& c : cases) {
    auto local = here->read_session_messages(w.db, c.project, c.read_from);
    auto remote = there->read_session_messages(w.db, c.project, c.read_from);
    ASSERT_TRUE(local.ok() && remote.ok()) << (remote.ok() ? "" : remote.error().text().shown());
    ASSERT_EQ(local->size(), c.shown) << c.read_from;
    ASSERT_EQ(remote->size(), c.shown) << c.read_from;
    for (size_t i = 0; i < local->size(); ++i) {
      EXPECT_EQ((*remote)[i].role, (*local)[i].role) << c.read_from << " " << i;
      EXPECT_EQ((*remote)[i].content, (*local)[i].content) << c.read_from << " " << i;
    }
    EXPECT_EQ(local->back().content, "standin reply: " + c.last) << c.read_from;
  }
}

// A conversation /clear carried on into another project's folder (the
// session resumed there) is linked by Claude Code's mark across the folders
// and reads whole from either transcript, here and on a host alike.
TEST(ClearChain, AChainGoingOnInAnotherProjectFolderReadsWholeHereAndOnAHost) {
  World w;
  const auto host_home = w.dir / "host";
  lay_out_moved_chain(w.projects);
  lay_out_moved_chain(host_home / ".claude/projects");
  EXPECT_EQ(providers::claude::clear_chain_links(w.projects),
            (std::map<std::string, std::string>{{MovedChain::kLast, MovedChain::kFirst}}));
  auto host = shell_remote_host(std::make_shared<testing::LocalShell>(host_home), "h", nullptr);
  auto here = session_source(platform::WorkspaceRef::local(), nullptr);
  auto there = session_source(platform::WorkspaceRef::remote("h"), host.sessions);
  const std::vector<std::pair<std::string, std::string>> whole = {
      {"human", "first words alpha"},
      {"assistant", "standin reply: first words alpha"},
      {"system", "── /clear 分界线（会话 2） ──"},
      {"human", "after the clear zebra"},
      {"assistant", "standin reply: after the clear zebra"}};
  const std::pair<const char*, const char*> members[] = {{MovedChain::kFirst, MovedChain::kFirstProject},
                                                         {MovedChain::kLast, MovedChain::kLastProject}};
  for (const auto& [id, project] : members) {
    for (auto* source : {here.get(), there.get()}) {
      auto read = source->read_session_messages(w.db, project, id);
      ASSERT_TRUE(read.ok()) << id << " " << read.error().text().shown();
      std::vector<std::pair<std::string, std::string>> got;
      for (const auto& m : *read) got.emplace_back(m.role, m.content);
      EXPECT_EQ(got, whole) << id << (source == here.get() ? " here" : " on the host");
    }
  }
}

// Claude Code names, on the lines of a transcript /clear started, the first
// session of its process; the chain follows that link. Two terminals in one
// project (A "apple one", B "banana one" 9 s later, A /clear "apple two"),
// and a /clear after two and a half minutes idle, as Claude Code wrote them.
// A process names its first session in whichever transcript it writes: a
// /clear after /resume of an older session goes on from the resumed one, not
// from the one the process began with ("pear one", /resume "olive", "olive
// three", /clear "olive four"); one after /branch goes on from the branch,
// not from the session branched ("lemon one", /clear "lemon two", a
// --fork-session of it, then --resume of it, "lemon five", /branch, "lemon
// six", /clear "lime one").
TEST(ClearChain, FollowsTheLinkClaudeCodeWrites) {
  World w;
  const auto fixtures = stdfs::path(BRINVEL_SOURCE_DIR) / "tests/fixtures/claude_code";
  struct Case {
    std::string project, folder;
    std::map<std::string, std::string> links;
    std::string read_from;
    std::vector<std::pair<std::string, std::string>> whole;
  };
  const std::string a = "03f406b0-066e-4cc6-9bf2-292898eec243", a2 = "22cfd0cd-bda3-45fa-9bd0-532c6f601c81",
                    b = "3c710a4d-53ac-4c1f-9af9-576b09ff8197", idle = "0c82b08a-6e2a-4f2d-abdd-9d3447bcb9b8",
                    idle2 = "2b3025ce-c6c0-4ea3-8630-e3b1e095b5b9";
  const std::string pear = "318f8f9a-0e63-40fe-8b74-04b8d4ad7cf6", olive = "ee1ffd09-a39a-40ba-9818-977bedd28d1f",
                    olive2 = "bb380c0f-df2a-43e8-8bc9-87197fefedb5";
  const std::string lemon = "df409458-76c1-4e68-8b3d-a58b2ed7a874", lemon2 = "bb230846-08a6-45bb-bf53-9cbe98edbc8b",
                    forked = "a2445c78-b9af-4c19-af95-e82300806c7b", branch = "c56adcef-bacd-4273-ac56-9e3a5e4ac8fa",
                    lime = "8d79ef12-d64a-452e-a68d-f2f4533b7c7f";
  const std::map<std::string, std::string> resumed_links{{olive2, olive}}, branched_links{{lemon2, lemon}, {lime, branch}};
  auto turn = [](const std::string& said) {
    return std::vector<std::pair<std::string, std::string>>{{"human", said}, {"assistant", "standin reply: " + said}};
  };
  auto turns = [&](std::initializer_list<std::string> said) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& t : said) {
      auto one = turn(t);
      out.insert(out.end(), one.begin(), one.end());
    }
    return out;
  };
  auto cleared = [](std::vector<std::pair<std::string, std::string>> before,
                    const std::vector<std::pair<std::string, std::string>>& after) {
    before.emplace_back("system", "── /clear 分界线（会话 2） ──");
    before.insert(before.end(), after.begin(), after.end());
    return before;
  };
  const std::vector<Case> cases = {
      {"/tmp/fx/two", "today/projects/-tmp-fx-two", {{a2, a}}, a2,
       {{"human", "apple one"}, {"assistant", "standin reply: apple one"}, {"system", "── /clear 分界线（会话 2） ──"},
        {"human", "apple two"}, {"assistant", "standin reply: apple two"}}},
      {"/tmp/fx/two", "today/projects/-tmp-fx-two", {{a2, a}}, b,
       {{"human", "banana one from terminal B"}, {"assistant", "standin reply: banana one from terminal B"}}},
      {"/tmp/fx/idle", "today/projects/-tmp-fx-idle", {{idle2, idle}}, idle,
       {{"human", "cherry one"}, {"assistant", "standin reply: cherry one"}, {"system", "── /clear 分界线（会话 2） ──"},
        {"human", "cherry two after the pause"}, {"assistant", "standin reply: cherry two after the pause"}}},
      {"/tmp/rev98/b/p/resume", "switched/projects/-tmp-rev98-b-p-resume", resumed_links, olive2,
       cleared(turns({"olive one old session", "olive two old session", "olive three resumed"}),
               turns({"olive four after clear", "olive five"}))},
      {"/tmp/rev98/b/p/resume", "switched/projects/-tmp-rev98-b-p-resume", resumed_links, pear, turn("pear one new process")},
      {"/tmp/rev98/d/p/fork", "switched/projects/-tmp-rev98-d-p-fork", branched_links, lime,
       cleared(turns({"lemon two after clear", "lemon three", "lemon five resumed", "lemon six in the branch"}),
               turn("lime one after clearing the branch"))},
      {"/tmp/rev98/d/p/fork", "switched/projects/-tmp-rev98-d-p-fork", branched_links, lemon2,
       cleared(turn("lemon one"), turns({"lemon two after clear", "lemon three", "lemon five resumed"}))},
      {"/tmp/rev98/d/p/fork", "switched/projects/-tmp-rev98-d-p-fork", branched_links, forked,
       turns({"lemon two after clear", "lemon three", "lemon fork four"})},
  };
  for (const auto& c : cases) {
    if (!stdfs::exists(w.folder(c.project) / (c.read_from + ".jsonl")))
      stdfs::copy(fixtures / c.folder, w.folder(c.project), stdfs::copy_options::recursive);
    EXPECT_EQ(links_in(w.projects, w.folder(c.project)), c.links) << c.read_from;
    auto merged = read_session_messages_in(w.db, w.projects, c.project, c.read_from);
    ASSERT_TRUE(merged.ok()) << merged.error().text();
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& m : *merged) got.emplace_back(m.role, m.content);
    EXPECT_EQ(got, c.whole) << c.read_from;
  }
}

TEST(ClearChain, TenMinutesApartIsNotAChain) {
  World w;
  ClearPair pair(w, 600);
  auto row = w.session("t", "/work/app", std::string("A"));
  EXPECT_EQ(*resolve_clear_chain(w.db, w.projects, "/work/app", "A"), std::vector<std::string>{"A"});
  EXPECT_EQ(*resolve_clear_chain(w.db, w.projects, "/work/app", "B"), std::vector<std::string>{"B"});
  EXPECT_EQ((*db_get_session(w.db, row))->claude_session_id, "A");
}

TEST(ClearChain, DeletedTranscriptComesBackFromTheArchive) {
  World w;
  ClearPair pair(w, 30);
  ASSERT_TRUE(resolve_clear_chain(w.db, w.projects, "/work/app", "A").ok());
  stdfs::remove(w.folder("/work/app") / "A.jsonl");
  auto chain = resolve_clear_chain(w.db, w.projects, "/work/app", "B");
  ASSERT_TRUE(chain.ok());
  // B's /clear marker no longer finds A on disk: B is its own root, A's messages live on in the archive.
  auto merged = collect_chain_messages(w.db, {"A", "B"}, w.projects, "/work/app");
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ(merged->summary, "合并 2 个会话（含 SQLite 归档 2 条）");
  EXPECT_EQ(merged->messages.front().content, "first question");
  auto only_archive = resolve_clear_chain(w.db, w.projects, "/work/app", "A");
  ASSERT_TRUE(only_archive.ok());
  EXPECT_EQ(only_archive->front(), "A");
}

TEST(ClearChain, CollectSkipsEmptySessionsAndFailsWhenNothingIsLeft) {
  World w;
  w.transcript("/p", "one", {user("u", std::nullopt, "2025-01-01T00:00:00Z", "hi")});
  w.transcript("/p", "three", {user("v", std::nullopt, "2025-01-01T00:10:00Z", "again")});
  auto merged = collect_chain_messages(w.db, {"one", "two", "three"}, w.projects, "/p");
  ASSERT_TRUE(merged.ok());
  ASSERT_EQ(merged->messages.size(), 3u);
  // The separators number the parts shown, not the transcripts.
  EXPECT_EQ(merged->messages[1].content, "── /clear 分界线（会话 2） ──");

  auto first_empty = collect_chain_messages(w.db, {"two", "three"}, w.projects, "/p");
  ASSERT_EQ(first_empty->messages.size(), 1u);

  auto none = collect_chain_messages(w.db, {"x", "y"}, w.projects, "/p");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text().shown(), "会话中没有消息（JSONL 和归档均为空）\n链: [x, y]\n项目: /p");

  // A transcript without messages of its own takes its archived rows.
  archive_session_messages(w.db, "empty", "/p", {{"human", "kept", std::nullopt, {}}});
  w.transcript("/p", "empty", {});
  auto from_archive = collect_chain_messages(w.db, {"one", "empty"}, w.projects, "/p");
  EXPECT_EQ(from_archive->summary, "合并 2 个会话（含 SQLite 归档 1 条）");
}

TEST(ClearChain, NewestTranscriptOfTheChainIsAnalysed) {
  World w;
  ClearPair pair(w, 30);
  auto t = find_chain_transcript(w.db, w.projects, "/work/app", "A");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->filename(), "B.jsonl");
  // A missing root in a folder whose transcripts /clear did not start has no chain to fall back on.
  w.transcript("/work/other", "plain", {user("p", std::nullopt, "2025-06-01T10:00:00Z", "hi")});
  auto none = find_chain_transcript(w.db, w.projects, "/work/other", "missing");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text().shown(), "未找到会话 JSONL 文件（原始文件可能已被 /clear 删除，且未找到后继会话）");
  // In the first folder the newest transcript that /clear started stands in for the missing root.
  EXPECT_EQ(find_chain_transcript(w.db, w.projects, "/work/app", "missing")->filename(), "B.jsonl");
}

}  // namespace
}  // namespace brinvel::sessions_test
