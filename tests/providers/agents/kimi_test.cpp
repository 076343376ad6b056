/*
 * These tests pin how the Kimi Code provider finds sessions, reads their wire logs, searches,
 * exports, launches and clones them. KimiStore lays out a temporary store and points
 * KIMI_CODE_HOME at it, and a KimiCodeProvider is then asked about it. Sessions are reached by two
 * roads, an index file and the tree of workspace folders, and several tests check how the two are
 * merged. The builders prompt(), piece() and usage() each give one line of a wire log; consecutive
 * pieces are expected to join into one reply.
 */
#include <gtest/gtest.h>

#include "base/time_text.h"
#include "../helpers.h"
#include "fixtures.h"
#include "providers/kimi_code/provider.h"
#include "providers/utils.h"

using namespace brinvel;
using namespace brinvel::providers;
using namespace brinvel::test2;

namespace {

// Times in wire logs are milliseconds. The origin is left out unless given, and a prompt without
// one counts as the user's.
std::string prompt(const std::string& text, long long time, std::optional<std::string> origin = std::nullopt) {
  Json j = {{"type", "turn.prompt"}, {"time", time}, {"input", Json::array({{{"type", "text"}, {"text", text}}})}};
  if (origin) j["origin"] = {{"kind", *origin}};
  return j.dump();
}
// The default time is second 1769850308, one second after the prompts most tests compare it with.
std::string piece(const std::string& text, long long time = 1769850308000) {
  return Json{{"type", "context.append_loop_event"},
              {"time", time},
              {"event", {{"type", "content.part"}, {"part", {{"type", "text"}, {"text", text}}}}}}
      .dump();
}
// Without a scope the key is absent, and such a record is added to the totals just like one of a
// turn.
std::string usage(Json u, std::optional<std::string> scope = std::nullopt) {
  Json j = {{"type", "usage.record"}, {"usage", u}};
  if (scope) j["usageScope"] = *scope;
  return j.dump();
}

struct KimiStore : Home {
  // Only the variable is set; the folder comes into being with the first file put into it. A test
  // that adds nothing therefore has no store.
  KimiStore() { env.set("KIMI_CODE_HOME", (dir / "kimi").string()); }
  stdfs::path kimi() const { return dir / "kimi"; }
  // A session folder under sessions/<workspace>/<id> with its wire log.
  stdfs::path session(const std::string& ws, const std::string& id, const std::vector<std::string>& wire,
                      std::optional<Json> state = std::nullopt) {
    auto d = kimi() / "sessions" / ws / id;
    put_lines(d / "agents/main/wire.jsonl", wire);
    if (state) put(d / "state.json", state->dump());
    return d;
  }
  // A line that is not JSON is added at the end, so whatever reads an index written here must pass
  // over bad lines.
  void index(const std::vector<Json>& entries) {
    std::vector<std::string> lines;
    for (auto& e : entries) lines.push_back(e.dump());
    lines.push_back("not json");
    put_lines(kimi() / "session_index.jsonl", lines);
  }
};

}  // namespace

TEST(Kimi, IndexAndTreeArePairedWithTheirWireLogs) {
  KimiStore s;
  // This session is found in the tree and is also listed in the index below.
  auto a = s.session("ws1", "sa", {prompt("a", 1)});
  s.session("ws1", "sb", {prompt("b", 1)});
  // A session folder without a wire log, which must not count as a session.
  stdfs::create_directories(s.kimi() / "sessions/ws1/no-wire/agents");
  auto elsewhere = s.dir / "elsewhere/sx";
  // This session lies outside the Kimi folder, so only its index entry can lead to it.
  put_lines(elsewhere / "agents/main/wire.jsonl", {prompt("x", 1)});
  put(s.kimi() / "workspaces.json", R"({"workspaces":{"ws1":{"root":"/from/map"}}})");
  s.index({{{"sessionId", "sx"}, {"sessionDir", elsewhere.string()}, {"workDir", "/from/index"}},
           {{"sessionId", "sa"}, {"sessionDir", a.string()}},  // indexed first: no work dir
           {{"sessionId", "gone"}, {"sessionDir", (s.dir / "gone").string()}, {"workDir", "/w"}},
           {{"sessionId", ""}, {"sessionDir", "/x"}}});
  auto entries = kimi_locate_session_dir();
  // Index entries come first and in their own order, then what only the tree holds: sx, sa, sb.
  // The entry whose folder does not exist and the one with an empty id are dropped.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].session_id, "sx");
  EXPECT_EQ(entries[0].work_dir, "/from/index");
  EXPECT_EQ(entries[1].session_id, "sa");
  EXPECT_EQ(entries[1].work_dir, "");  // the index entry wins over the tree
  EXPECT_EQ(entries[2].session_id, "sb");
  EXPECT_EQ(entries[2].work_dir, "/from/map");
  // The result is the session's folder, not the wire log inside it.
  EXPECT_EQ(kimi_session_wire_file("sx"), elsewhere);
  EXPECT_EQ(kimi_session_wire_file("  "), std::nullopt);
  EXPECT_EQ(kimi_session_wire_file("no-wire"), std::nullopt);

  KimiCodeProvider p;
  EXPECT_EQ(*p.session_state("sb", ""), SessionState::Found);
  EXPECT_EQ(*p.session_state("zz", ""), SessionState::Missing);
  EXPECT_EQ(*p.session_state(" ", ""), SessionState::Missing);
  EXPECT_EQ(*p.session_file_path("sb", ""), s.kimi() / "sessions/ws1/sb/agents/main/wire.jsonl");
  EXPECT_TRUE(parse_kimi_session_index_entry(R"(  {"sessionId":"i","sessionDir":"/d","workDir":5}  )").has_value());
  // A workDir of the wrong type empties that one value but does not cost the entry.
  EXPECT_EQ(parse_kimi_session_index_entry(R"({"sessionId":"i","sessionDir":"/d","workDir":5})")->work_dir, "");
}

TEST(Kimi, StateIsUnknownWithoutAStore) {
  KimiStore s;
  KimiCodeProvider p;
  // Without a store nothing can be said about a session, so the answer is Unknown; Missing is for
  // a store that exists and lacks the id.
  EXPECT_EQ(*p.session_state("a", ""), SessionState::Unknown);
  EXPECT_TRUE(p.list_sessions("")->empty());
  EXPECT_FALSE(p.sessions_dir()->has_value());
}

TEST(Kimi, WireLogLinesAndMessages) {
  KimiStore s;
  KimiCodeProvider p;
  // Snapshot lines over 4096 bytes are skipped without parsing; at 4096 they are read.
  auto sized = [](const std::string& marker, size_t total) {
    std::string head = R"({"type":"turn.prompt","kind":")" + marker + R"(","time":1769850307000,"input":[{"type":"text","text":")";
    std::string tail = R"("}]})";
    return head + std::string(total - head.size() - tail.size(), 'k') + tail;
  };
  // Both lines are real prompts that carry the marker only in an extra key. If they were parsed
  // they would read as messages, so the missing one shows that the skip went by size and marker
  // alone.
  auto at_limit = sized("llm.tools_snapshot", 4096);
  auto over = sized("profile.bind", 4097);
  ASSERT_EQ(at_limit.size(), 4096u);
  ASSERT_EQ(over.size(), 4097u);
  // These checks rule out other reasons for the line to be missing: it holds the marker and it is
  // valid JSON.
  ASSERT_NE(over.find("\"profile.bind\""), std::string::npos);
  ASSERT_TRUE(nlohmann::json::accept(over));
  // Of these lines the system prompt, the blank prompt, the blank piece, the oversized line and
  // the two broken ones give no message. The last is cut off in the middle, as in a log still
  // being written. "Hel" and "lo" join, which leaves the five messages expected below.
  s.session("ws", "s1",
            {prompt("System note", 1769850306000, "system"), prompt("  Question  ", 1769850307000, "user"), piece("Hel"),
             piece("lo", 1769850399000), prompt("\n  \n", 1769850307000), at_limit, over, piece("   "), "{broken",
             prompt("Second", 1769850309000), piece("one"), R"({"type":"turn.prompt","time":1,"input":[{"type":"te)"},
            std::nullopt);
  auto msgs = p.read_messages("s1", "");
  ASSERT_TRUE(msgs.ok());
  std::vector<std::string> got;
  // Twelve bytes of the content are enough to tell the messages apart and keep the padded prompt
  // of some 4000 letters out of the comparison.
  for (auto& m : *msgs) got.push_back(m.role + ":" + m.content.substr(0, 12));
  EXPECT_EQ(got, (std::vector<std::string>{"human:Question", "assistant:Hello", "human:kkkkkkkkkkkk", "human:Second",
                                            "assistant:one"}));
  EXPECT_EQ((*msgs)[1].timestamp, time_text::local(1769850308));  // the first piece's time
  EXPECT_EQ(*p.count_messages("s1", ""), 5u);
  // The system prompt is no message but is the title.
  EXPECT_EQ(*p.session_title("s1", ""), "System note");
  // An unknown session reads as an empty conversation, not as an error.
  EXPECT_TRUE(p.read_messages("nobody", "")->empty());
}

TEST(Kimi, TitlesAreCutAtEightyCharacters) {
  KimiStore s;
  KimiCodeProvider p;
  s.session("ws", "eighty", {prompt(repeat("a", 80), 1)});
  // An é takes two bytes in UTF-8, so this title shows that the limit counts characters. At 81 it
  // is one over, and 77 characters plus three dots remain. Only the first line is used.
  s.session("ws", "eighty-one", {prompt(repeat("é", 81) + "\nmore", 1)});
  EXPECT_EQ(*p.session_title("eighty", ""), repeat("a", 80));
  EXPECT_EQ(*p.session_title("eighty-one", ""), repeat("é", 77) + "...");
}

TEST(Kimi, ListingTimesAndTheProjectFilter) {
  KimiStore s;
  KimiCodeProvider p;
  put(s.kimi() / "workspaces.json", R"({"workspaces":{"w":{"root":"C:\\work\\app\\"},"o":{"root":"/other"}}})");
  // The times in state.json are used for this session, in spite of the newer modification time of
  // the log just written.
  auto a = s.session("w", "a", {prompt("first", 1)}, Json{{"createdAt", 1769850000000LL}, {"updatedAt", 1769850307000LL}});
  // Without a state.json the creation time comes from the metadata line and the update time from
  // the log's modification time, which is set by hand to make it known.
  auto b = s.session("w", "b", {R"({"type":"metadata","created_at":1769800000000})", prompt("second", 1)});
  set_mtime(b / "agents/main/wire.jsonl", 1769900000);
  // This log has no prompt, so the session is listed without a title. Its time of 1000 puts it
  // last.
  auto c = s.session("w", "c", {"{}"});
  set_mtime(c / "agents/main/wire.jsonl", 1000);
  s.session("o", "d", {prompt("other", 1)});

  auto listed = p.list_sessions("C:/work/app");
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].id, "b");  // its wire log's time
  EXPECT_EQ((*listed)[0].created_at, time_text::local(1769800000));
  EXPECT_EQ((*listed)[0].updated_at, time_text::local(1769900000));
  EXPECT_EQ((*listed)[1].id, "a");
  EXPECT_EQ((*listed)[1].created_at, time_text::local(1769850000));
  EXPECT_EQ((*listed)[1].updated_at, time_text::local(1769850307));
  // The listing shows the path as it was asked for, not the spelling kept in workspaces.json.
  EXPECT_EQ((*listed)[1].project_path, "C:/work/app");
  EXPECT_EQ((*listed)[1].file_path, a.string());
  EXPECT_EQ((*listed)[2].id, "c");
  EXPECT_EQ((*listed)[2].title, std::nullopt);
  // The newest session with a prompt.
  set_mtime(c / "agents/main/wire.jsonl", 1999999999);
  // Session c is now the newest by far, but it has no prompt and is passed over in favour of b.
  EXPECT_EQ(*p.detect_latest_session("C:\\work\\app"), "b");
  auto all = p.list_all_sessions();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 4u);
  EXPECT_EQ(p.list_sessions("/other")->front().id, "d");
}

TEST(Kimi, SearchUsageAndExport) {
  KimiStore s;
  KimiCodeProvider p;
  put(s.kimi() / "workspaces.json", R"({"workspaces":{"w":{"root":"/w"}}})");
  // The record with the scope "session" is left out of the sum, and the negative output is
  // ignored. That gives 10 + 1 = 11 input and 5 output tokens; counting the session record as well
  // would give 111.
  s.session("w", "a",
            {prompt("Find the needle", 1769850307000), piece("needle twice"),
             usage({{"inputOther", 10}, {"output", 5}, {"inputCacheRead", 3}}),
             usage({{"inputOther", 100}}, "session"), usage({{"inputOther", 1}, {"output", -1}}, "turn")},
            Json{{"updatedAt", 1769850307000LL}});
  // A record whose only number is zero counts as no usage at all.
  s.session("w", "b", {prompt("nothing", 1), usage({{"inputOther", 0}}, "step")});
  auto hits = p.search_sessions("  NEEDLE ", 10);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 1u);  // a session matches once
  // The prompt and the reply both match, and the hit shows the earlier one.
  EXPECT_EQ((*hits)[0].matched_text, "Find the needle");
  EXPECT_EQ((*hits)[0].project_path, "/w");
  EXPECT_EQ((*hits)[0].title, "Find the needle");
  EXPECT_EQ((*hits)[0].timestamp, time_text::local(1769850307));
  EXPECT_TRUE(p.search_sessions("   ", 10)->empty());
  EXPECT_TRUE(p.search_sessions("needle", 0)->empty());

  auto u = p.token_usage("a", "");
  ASSERT_TRUE(u.ok() && u->has_value());
  EXPECT_EQ((*u)->input_tokens, 11u);
  EXPECT_EQ((*u)->output_tokens, 5u);
  EXPECT_EQ((*u)->cache_creation_tokens, 0u);
  EXPECT_EQ((*u)->cache_read_tokens, 3u);
  EXPECT_FALSE(p.token_usage("b", "")->has_value());

  auto md = p.export_markdown("a", "/w");
  ASSERT_TRUE(md.ok());
  // Each heading carries the local time of its message. The reply's time is the default that
  // piece() sets.
  EXPECT_EQ(*md, "# Find the needle\n\n- 会话 ID：`a`\n- 项目路径：`/w`\n- 消息数：2\n\n---\n\n## 用户 · " +
                     time_text::local(1769850307) + "\n\nFind the needle\n\n## Kimi · " + time_text::local(1769850308) +
                     "\n\nneedle twice\n\n");
  s.session("w", "untitled", {piece("only a reply")});
  auto untitled = p.export_markdown("untitled", " ");
  ASSERT_TRUE(untitled.ok());
  // Without a prompt there is no title, so a fixed heading is used. The blank project path drops
  // the project line altogether.
  EXPECT_TRUE(untitled->starts_with("# Kimi Code 会话\n\n- 会话 ID：`untitled`\n- 消息数：1\n")) << *untitled;
  // The log exists but holds no conversation, which gives the same error as a session that does
  // not exist.
  s.session("w", "silent", {usage({{"output", 1}})});
  EXPECT_EQ(p.export_markdown("silent", "").error().text().shown(words_for_test()), "会话 silent 没有可导出的对话内容");
  EXPECT_EQ(p.export_markdown("unknown", "").error().text().shown(words_for_test()), "会话 unknown 没有可导出的对话内容");
}

// Wire logs are skipped by their raw bytes; what is found must not change.
TEST(Kimi, SearchFindsWhatTheJoinedPartsHold) {
  // The only match is the last line, behind 20000 replies. Being a prompt, it ends the long joined
  // reply and is matched as a message of its own.
  std::vector<std::string> big;
  for (int i = 0; i < 20000; ++i) big.push_back(piece("filler line " + std::to_string(i)));
  big.push_back(prompt("ask about quartz", 1));
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> wires;  // one log per session
    std::string query;
    size_t limit;
    std::vector<std::string> want;  // matched texts in order
  };
  const std::vector<std::vector<std::string>> two = {{prompt("quartz one", 1)}, {piece("quartz two")}};
  // The joined and escaped cases hold the query without spelling it in the raw bytes, so a skip by
  // plain comparison would miss them. The system prompt is the reverse: it becomes the session's
  // title and contains the word, yet it must not be a hit.
  std::vector<Case> cases = {
      {"hit past the first block", {big}, " QUARTZ ", 10, {"ask about quartz"}},
      {"query across parts", {{piece("rose qua"), piece("rtz here")}}, "quartz", 10, {"rose quartz here"}},
      {"escaped letter",
       {{R"({"type":"turn.prompt","input":[{"type":"text","text":"\u0071uartz!"}]})"}},
       "quartz",
       10,
       {"quartz!"}},
      {"escaped quote", {{piece(R"(say "jazz")")}}, "\"JAZZ\"", 10, {R"(say "jazz")"}},
      {"title and metadata only",
       {{prompt("quartz by the system", 1, "system"), R"({"type":"metadata","note":"quartz"})", piece("x")}},
       "quartz",
       10,
       {}},
      {"limit 0", two, "quartz", 0, {}},
      {"limit 1", two, "quartz", 1, {"quartz one"}},
      {"all in order", two, "quartz", 10, {"quartz one", "quartz two"}},
  };
  for (const auto& c : cases) {
    KimiStore s;
    put(s.kimi() / "workspaces.json", R"({"workspaces":{"w":{"root":"/w"}}})");
    // The folders are numbered in the order of the logs, the same order in which the expected
    // texts are given.
    for (size_t i = 0; i < c.wires.size(); ++i) s.session("w", "s" + std::to_string(i), c.wires[i]);
    auto got = brinvel::test::matched_texts(KimiCodeProvider(), c.query, c.limit);
    ASSERT_TRUE(got.ok()) << c.what;
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

TEST(Kimi, LaunchArguments) {
  KimiStore s;
  KimiCodeProvider p;
  SpawnOptions o;
  o.project_path = "/p";
  o.mode = SpawnMode::New;
  o.model = "kimi-code/k3";
  o.resume_session_id = "session_1";
  o.initial_prompt = "go";
  // The override is expected to lose: the launch sets its own TERM, as checked below.
  o.env_overrides = {{"TERM", "vt100"}};
  auto c = p.spawn_config(o);
  EXPECT_EQ(c->command, "kimi");
  // The session id is passed on although the mode is New, and the prompt comes last.
  EXPECT_EQ(c->args, (std::vector<std::string>{"-m", "kimi-code/k3", "--session", "session_1", "-p", "go"}));
  EXPECT_EQ(c->env.at("TERM"), "xterm-256color");
  // Empty texts for the model and the prompt count as not given; otherwise -m and -p would be
  // followed by empty arguments.
  SpawnOptions empty;
  empty.project_path = "/p";
  empty.model = "";
  empty.initial_prompt = "";
  EXPECT_TRUE(p.spawn_config(empty)->args.empty());
  // The agent's own installation is preferred.
  brinvel::testing::write_script((stdfs::create_directories(s.kimi() / "bin"), s.kimi() / "bin/kimi"), "#!/bin/sh\n");
  EXPECT_EQ(p.spawn_config(o)->command, (s.kimi() / "bin/kimi").string());
}

TEST(Kimi, CloneMakesACompleteSessionOrNothing) {
  KimiStore s;
  KimiCodeProvider p;
  // The id src appears as the session's id and twice as a whole component of the homedir path, so
  // the clone has several places to rewrite.
  auto src = s.session("w", "src", {prompt("hello", 1)},
                       Json{{"id", "src"}, {"cwd", "/w"}, {"createdAt", 1}, {"agents", {{"main", {{"homedir", "/h/src/x/src"}}}, {"n", 1}}}});
  // A file next to the log, one folder deeper, shows that the whole tree is copied and not just
  // the files the reader knows.
  put(src / "agents/main/notes/n.txt", "notes");
  // An index whose last line was cut off by an interrupted writer.
  put(s.kimi() / "session_index.jsonl", R"({"sessionId":"zz","sessionDir":"/nowhere"})");

  auto id1 = p.clone_session("src", "/fallback");
  ASSERT_TRUE(id1.ok() && id1->has_value()) << (id1.ok() ? "" : id1.error().text().shown(words_for_test()));
  auto id2 = p.clone_session("src", "/fallback");
  ASSERT_TRUE(id2.ok() && id2->has_value());
  EXPECT_NE(**id1, **id2);
  EXPECT_TRUE(id1->value().starts_with("session_"));
  auto dst = s.kimi() / "sessions/w" / **id1;
  EXPECT_EQ(brinvel::testing::read_text(dst / "agents/main/notes/n.txt"), "notes");
  auto state = nlohmann::json::parse(brinvel::testing::read_text(dst / "state.json"));
  EXPECT_EQ(state["id"], **id1);
  // Both components that equal the old id are replaced, while /h and /x stay as they were.
  EXPECT_EQ(state["agents"]["main"]["homedir"], "/h/" + **id1 + "/x/" + **id1);
  // The source was created at 1, so a greater value shows that the clone got a creation time of
  // its own.
  EXPECT_GT(state["createdAt"].get<long long>(), 1);
  auto lines = brinvel::testing::read_lines(s.kimi() / "session_index.jsonl");
  // The cut-off line and one line for each clone. The first clone has to end that open line before
  // adding its own, or the two records would run together into one broken line.
  ASSERT_EQ(lines.size(), 3u);
  // The work directory is the cwd kept in state.json; the path handed to clone_session is not used
  // here. The keys stand in alphabetical order because the JSON library sorts them, which makes
  // the comparison as text possible.
  EXPECT_EQ(lines[1], R"({"sessionDir":")" + dst.string() + R"(","sessionId":")" + **id1 + R"(","workDir":"/w"})");
  // The clone is a session like any other.
  EXPECT_EQ(*p.session_title(**id1, ""), "hello");
  // Nothing staged is left beside the sessions.
  for (auto& e : stdfs::directory_iterator(s.kimi() / "sessions")) EXPECT_EQ(e.path().filename().string()[0], 'w');

  // An unknown source is no error: the call succeeds with an empty result.
  EXPECT_FALSE(p.clone_session("unknown", "")->has_value());

  // A clone whose index line cannot be written is taken back whole.
  stdfs::remove(s.kimi() / "session_index.jsonl");
  // A folder in the place of the index file makes writing to it fail, after the source session
  // itself could be read.
  stdfs::create_directories(s.kimi() / "session_index.jsonl");
  // The number of sessions is taken before and after the failed attempt, so a copy left behind
  // would show as one more.
  size_t before = std::distance(stdfs::directory_iterator(s.kimi() / "sessions/w"), stdfs::directory_iterator());
  auto failed = p.clone_session("src", "");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), AppError::Kind::Io);
  size_t after = std::distance(stdfs::directory_iterator(s.kimi() / "sessions/w"), stdfs::directory_iterator());
  EXPECT_EQ(before, after);
  // Only the workspace folder w remains, so nothing temporary was left beside it either.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(s.kimi() / "sessions"), stdfs::directory_iterator()), 1);
}

// A session Kimi Code 2.1.0 wrote against a stand-in model: two plain turns,
// a reply that thought first, a tool call and a turn whose model could not
// be reached. Every record kind of it is read or declared Kimi's bookkeeping:
// the conversation reads without a note, the failed turn as Kimi's failure
// in its own words, and the count is the user's and the agent's messages. A
// kind nobody named is counted and said after the conversation.
TEST(Kimi, ASessionKimiWroteReadsWholeAndAKindNobodyNamedIsSaid) {
  const std::string sid = "session_b80e4382-0efa-41fc-82cb-817d35205148";
  // The recorded session is read from the source tree through a macro set at compile time, and
  // each case works on a copy in its own store.
  const auto fixture = stdfs::path(BRINVEL_SOURCE_DIR) / "tests/fixtures/kimi_code/sessions/wd_proj_8e4f9534877d" / sid;
  // Ten entries: five prompts, four replies and the failure. The failure is shown with a role of
  // its own and is no message, so the counts below are nine.
  const std::vector<std::string> written = {
      "human: first kimi turn about heron",
      "assistant: standin reply: first kimi turn about heron",
      "human: second kimi turn about crane",
      "assistant: standin reply: second kimi turn about crane",
      "human: think: pondering",
      "assistant: pondering",
      "human: call-tool: Bash {\"command\":\"echo kimi-tool-ran\"}",
      "assistant: tool said: Wall time: 0.041 seconds\nkimi-tool-ran",
      "human: a turn nobody answers",
      "error: Connection error.",
  };
  // A loop event of an unknown kind is named by the record's type and the event's type together.
  // Equal kinds share one entry, so the two events are reported as ×2.
  const PlantedKinds cases[] = {
      {"as written", {}, std::nullopt},
      {"a record of a later release", {R"({"type":"hologram.cast","agentId":"main","time":1797514973400})"},
       "── 未读的记录 1 条（hologram.cast ×1） ──"},
      {"a loop event of a later release",
       {R"({"type":"context.append_loop_event","agentId":"main","event":{"type":"hologram"},"time":1797514973400})",
        R"({"type":"context.append_loop_event","agentId":"main","event":{"type":"hologram"},"time":1797514973401})"},
       "── 未读的记录 2 条（context.append_loop_event/hologram ×2） ──"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KimiStore s;
    const auto dir = s.kimi() / "sessions/wd_proj_8e4f9534877d" / sid;
    std::string wire = brinvel::testing::read_text(fixture / "agents/main/wire.jsonl");
    // The planted lines are appended to the raw text, so the recorded log has to end with a
    // newline; otherwise the first of them would be glued to its last record.
    for (const auto& l : c.planted) wire += l + "\n";
    put(dir / "agents/main/wire.jsonl", wire);
    put(dir / "state.json", brinvel::testing::read_text(fixture / "state.json"));
    // The index gives the work directory the listing below filters by, as there is no
    // workspaces.json in this store.
    s.index({{{"sessionId", sid}, {"sessionDir", dir.string()}, {"workDir", "/tmp/ro-kimi/proj"}}});
    KimiCodeProvider p;
    auto msgs = p.read_messages(sid, "");
    ASSERT_TRUE(msgs.ok()) << msgs.error().text().shown(words_for_test());
    EXPECT_EQ(shown_lines(*msgs), with_note(written, c));
    EXPECT_EQ(*p.count_messages(sid, ""), 9u);
    auto listed = p.list_sessions("/tmp/ro-kimi/proj");
    ASSERT_TRUE(listed.ok() && listed->size() == 1u);
    EXPECT_EQ(listed->front().message_count, 9u);
    auto md = p.export_markdown(sid, "/tmp/ro-kimi/proj");
    ASSERT_TRUE(md.ok());
    // The export counts like the listing, nine messages, but it still prints the failed turn under
    // a heading of its own.
    EXPECT_NE(md->find("- 消息数：9\n"), std::string::npos) << *md;
    EXPECT_NE(md->find("## Kimi 的错误 · "), std::string::npos) << *md;
    // The reader's note is no text a search finds.
    EXPECT_TRUE(p.search_sessions("未读的记录", 5)->empty());
  }
}
