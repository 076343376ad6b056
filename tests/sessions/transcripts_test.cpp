// Reading and maintaining Claude Code transcripts of this machine.
#include <fcntl.h>
#include "agents/paths.h"
#include <unistd.h>

#include "base/fs.h"
#include "base/process.h"
#include "fixture.h"
#include "sessions/claude_sessions.h"

namespace brinvel::sessions_test {
namespace {

using namespace sessions;

// A one-pixel PNG.
const char* kPngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

// Four records chained parent to child, u1 to a1 to r1 to i1, then a compact boundary that has no
// parent. Each record must come back as one message, in file order, so the indexes 0 to 4 below
// match the order of writing.
TEST(ChatHistory, BlocksOfEveryKind) {
  World w;
  // 25,000 letters plus one closing character put the result well over the 20,000 limit. The
  // closing character lies past the cut, so the expected text below does not contain it.
  std::string huge(25000, 'x');
  huge += "尾";
  Json tool_use = Json::array({Json{{"type", "thinking"}, {"thinking", "let me think"}},
                               Json{{"type", "tool_use"}, {"id", "t1"}, {"name", "Bash"}, {"input", {{"command", "ls"}}}}});
  Json tool_result = Json::array({Json{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", huge}, {"is_error", true}},
                                  Json{{"type", "text"}, {"text", "[Request interrupted by user for tool use]"}}});
  Json image = Json::array({Json{{"type", "image"},
                                 {"source", {{"type", "base64"}, {"media_type", "image/jpeg"}, {"data", kPngBase64}}}}});
  Json boundary = {{"type", "system"}, {"subtype", "compact_boundary"}, {"uuid", "c0"}, {"timestamp", "2025-01-01T00:00:04Z"}};
  w.transcript("/p", "s1",
               {user("u1", std::nullopt, "2025-01-01T00:00:00Z", "hello"),
                rec("assistant", "a1", std::string("u1"), "2025-01-01T00:00:01Z", tool_use),
                rec("user", "r1", std::string("a1"), "2025-01-01T00:00:02Z", tool_result),
                rec("user", "i1", std::string("r1"), "2025-01-01T00:00:03Z", image), boundary});
  auto list = read_chat_history_blocks_local(w.db, "/p", "s1");
  ASSERT_TRUE(list.ok()) << list.error().text().shown(words_for_test());
  // Comparing the JSON form also pins the field names handed out, which differ from the
  // transcript's: tool_use becomes toolUse and is_error becomes isError.
  auto j = to_json(*list);
  // Has to stop the test on a mismatch, because the lines below index up to element 4.
  ASSERT_EQ(j.size(), 5u) << j.dump(2);
  EXPECT_EQ(j[0]["blocks"], Json::parse(R"([{"type":"text","text":"hello"}])"));
  EXPECT_EQ(j[1]["blocks"][0], Json::parse(R"({"type":"thinking","text":"let me think"})"));
  EXPECT_EQ(j[1]["blocks"][1], Json::parse(R"({"type":"toolUse","id":"t1","name":"Bash","input":{"command":"ls"}})"));
  // The tool result is cut at 20,000 characters and the interruption notice dropped.
  ASSERT_EQ(j[2]["blocks"].size(), 1u);
  auto text = j[2]["blocks"][0]["text"].get<std::string>();
  EXPECT_EQ(text, std::string(20000, 'x') + "\n\n…[已截断，超过 20000 字符]");
  EXPECT_TRUE(j[2]["blocks"][0]["isError"].get<bool>());
  // With no file saved for a message, the parts key is absent altogether rather than an empty
  // array.
  EXPECT_FALSE(j[2].contains("parts"));
  // An image alone: a placeholder text and the saved file, named by its bytes (png, whatever was declared).
  EXPECT_EQ(j[3]["blocks"][0]["text"], "[Image #1]");
  auto path = j[3]["parts"][0]["path"].get<std::string>();
  EXPECT_EQ(stdfs::path(path).extension(), ".png");
  EXPECT_TRUE(stdfs::exists(path));
  EXPECT_EQ(j[4]["blocks"][0]["text"], "── 对话已压缩 /compact ──");
  EXPECT_EQ(j[4]["role"], "system");
}

// u1 and u2 share the parent a0. Walking back from the newest answer gives a2, u2, a0, u0, so u1
// and a1 are never reached. Session B opens with a /clear 27 seconds after A's last record and has
// the later file time, which makes it the continuation of A.
TEST(ChatHistory, AbandonedBranchAndClearSeparators) {
  World w;
  // The user rewound after a1 and asked again: the first question's branch is abandoned.
  w.transcript("/p", "A",
               {user("u0", std::nullopt, "2025-06-01T09:59:58Z", "start"),
                assistant("a0", "u0", "2025-06-01T09:59:59Z", "ready"),
                user("u1", std::string("a0"), "2025-06-01T10:00:00Z", "old question"),
                assistant("a1", "u1", "2025-06-01T10:00:01Z", "old answer"),
                user("u2", std::string("a0"), "2025-06-01T10:00:02Z", "new question"),
                assistant("a2", "u2", "2025-06-01T10:00:03Z", "new answer")},
               1000);
  w.transcript("/p", "B",
               {clear_command("b1", "2025-06-01T10:00:30Z"), user("b2", "b1", "2025-06-01T10:00:31Z", "after clear")},
               2000);
  // The call names A alone, yet B's message is expected too: reading one session goes on into the
  // session that followed it after a /clear.
  auto list = read_chat_history_blocks_local(w.db, "/p", "A");
  ASSERT_TRUE(list.ok());
  std::vector<std::string> texts;
  for (const auto& m : *list) texts.push_back(m.blocks[0]["text"].get<std::string>());
  // The /clear command itself is no block of the user's: the separator stands for it.
  EXPECT_EQ(texts, (std::vector<std::string>{"start", "ready", "new question", "new answer",
                                             "── /clear 分界线（会话 2） ──", "after clear"}));
  // The comparison above does not end the test on failure, so this loop still names the exact text
  // that leaked from the abandoned branch.
  for (const auto& t : texts) EXPECT_EQ(t.find("old"), std::string::npos) << t;
}

// Ten real prompts are followed by three records that are no prompts (an interruption notice,
// command output, a bare tool result) and one slash command. The limit counts what is left after
// filtering: with 3, the answer is n4, u9 and u8, although n1 to n3 are newer than u9.
TEST(Prompts, NewestFirstWithoutNoise) {
  World w;
  std::vector<Json> records;
  std::string parent;
  // The count must stay at ten or fewer, since the index is pasted in as the last digit of the
  // seconds.
  for (int i = 0; i < 10; ++i) {
    auto id = "u" + std::to_string(i);
    records.push_back(user(id, parent.empty() ? std::nullopt : std::optional(parent),
                           "2025-01-01T00:00:0" + std::to_string(i) + "Z", "prompt " + std::to_string(i)));
    parent = id;
  }
  records.push_back(user("n1", parent, "2025-01-01T00:00:10Z", "[Request interrupted by user]"));
  records.push_back(user("n2", std::string("n1"), "2025-01-01T00:00:11Z", "<local-command-stdout>x</local-command-stdout>"));
  records.push_back(rec("user", "n3", std::string("n2"), "2025-01-01T00:00:12Z",
                        Json::array({Json{{"type", "tool_result"}, {"content", "r"}}})));
  records.push_back(user("n4", std::string("n3"), "2025-01-01T00:00:13Z", "<command-name>/model</command-name>"));
  w.transcript("/p", "s", records);
  auto last3 = list_session_prompts("/p", "s", 3);
  ASSERT_TRUE(last3.ok());
  ASSERT_EQ(last3->size(), 3u);
  // A slash command counts as a prompt, but it is shown without its command-name tags.
  EXPECT_EQ((*last3)[0].content, "/model");
  EXPECT_EQ((*last3)[1].content, "prompt 9");
  EXPECT_EQ((*last3)[2].content, "prompt 8");
  // A limit of zero means no prompts, not unlimited; leaving the limit out is done with nullopt,
  // as on the next line.
  EXPECT_TRUE(list_session_prompts("/p", "s", 0)->empty());
  // A session without a transcript gives an empty list, not an error. Ids that cannot be file
  // names are refused instead, as a later test checks.
  EXPECT_TRUE(list_session_prompts("/p", "missing", std::nullopt)->empty());
}

// A custom title beats the others. Between the first prompt and the AI title, the AI title is
// taken, except when the prompt is Chinese and the AI title is not. With neither title, the prompt
// itself is used.
TEST(Title, CustomWinsAndCjkIsPreferred) {
  World w;
  // Rewrites the same session "t" for each case. It uses EXPECT and marker strings because gtest's
  // ASSERT macros return without a value, which a lambda returning a string cannot do.
  auto title_of = [&](std::vector<Json> records) {
    w.transcript("/p", "t", records);
    auto r = get_claude_session_title_local("/p", "t");
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->value_or("<none>") : "<error>";
  };
  Json custom = {{"type", "custom-title"}, {"customTitle", "Mine"}};
  Json ai_en = {{"type", "ai-title"}, {"aiTitle", "Fix the parser"}};
  Json ai_zh = {{"type", "ai-title"}, {"aiTitle", "修复解析器"}};
  auto zh_prompt = user("u", std::nullopt, "2025-01-01T00:00:00Z", "请修复解析器");
  auto en_prompt = user("u", std::nullopt, "2025-01-01T00:00:00Z", "please fix");
  EXPECT_EQ(title_of({zh_prompt, custom, ai_zh}), "Mine");
  EXPECT_EQ(title_of({zh_prompt, ai_en}), "请修复解析器");
  EXPECT_EQ(title_of({en_prompt, ai_en}), "Fix the parser");
  EXPECT_EQ(title_of({en_prompt, ai_zh}), "修复解析器");
  EXPECT_EQ(title_of({en_prompt}), "please fix");

  // 64 KiB and a little: the window starts inside a three-byte character.
  std::string pad(65536, 'a');
  // The filler line separates the prompt at the start of the file from the AI title at its end by
  // more than 64 KiB.
  Json filler = {{"type", "note"}, {"text", "中" + pad}};
  w.transcript("/p", "big", {zh_prompt, filler, ai_en});
  auto path = w.folder("/p") / "big.jsonl";
  auto size = stdfs::file_size(path);
  // Guards the set-up: a smaller file would not exercise the reading of long transcripts.
  ASSERT_GT(size, 65536u);
  // The expected title is the prompt from before the filler, so the start of a long file must be
  // read as well as its end.
  EXPECT_EQ(get_claude_session_title_local("/p", "big")->value_or(""), "请修复解析器");
}

// The count is in blocks, not lines: a thinking and a redacted_thinking block in a1 plus one
// thinking block in a2 make 3.
TEST(Maintenance, CleanThinkingKeepsOtherLinesAndABackup) {
  World w;
  Json two = Json::array({Json{{"type", "thinking"}, {"thinking", "a"}}, Json{{"type", "text"}, {"text", "x"}},
                          Json{{"type", "redacted_thinking"}, {"data", "b"}}});
  Json one = Json::array({Json{{"type", "thinking"}, {"thinking", "c"}}, Json{{"type", "text"}, {"text", "y"}}});
  auto path = w.folder("/p") / "s.jsonl";
  // The keys are deliberately out of order. Parsing and writing the line again with sorted keys
  // would give a, type, z, so equality below shows the line was passed through as text.
  std::string untouched = R"({"z":1,"type":"user","a":"keeps its key order"})";
  // Mixes the awkward cases: a line ending in CR LF, a line that is not JSON, and a last line
  // without a line feed. All four lines must still be there afterwards.
  testing::write_text(path, untouched + "\r\nnot json\n" + rec("assistant", "a1", std::nullopt, "t", two).dump() +
                                "\n" + rec("assistant", "a2", std::nullopt, "t", one).dump());
  // The agent keeps its transcripts 0600: the backup of one is as private.
  stdfs::permissions(path, stdfs::perms::owner_read | stdfs::perms::owner_write, stdfs::perm_options::replace);
  // Taken before the cleaning, so the backup can be compared byte for byte with the original, line
  // endings included.
  auto before = testing::read_text(path);
  auto n = clean_claude_session_thinking("/p", "s");
  ASSERT_TRUE(n.ok()) << n.error().text().shown(words_for_test());
  EXPECT_EQ(*n, 3u);
  auto lines = testing::read_lines(path);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], untouched);
  EXPECT_EQ(lines[1], "not json");
  // One search covers both kinds of block, since "redacted_thinking" contains "thinking".
  EXPECT_EQ(lines[2].find("thinking"), std::string::npos);
  EXPECT_LT(lines[2].find("\"message\""), lines[2].find("\"type\""));  // keys in sorted order
  EXPECT_EQ(testing::read_text(w.folder("/p") / "s.jsonl.thinking-backup"), before);
  EXPECT_EQ(testing::mode_of(w.folder("/p") / "s.jsonl.thinking-backup"), 0600u);
  EXPECT_EQ(testing::mode_of(path), 0600u);
  // No temporary file may stay behind next to the transcript.
  EXPECT_FALSE(stdfs::exists(w.folder("/p") / "s.jsonl.tmp"));
  // Running it again finds nothing to remove and reports 0; a session that has no file reports 0
  // as well, rather than failing.
  EXPECT_EQ(*clean_claude_session_thinking("/p", "s"), 0u);
  EXPECT_EQ(*clean_claude_session_thinking("/p", "none"), 0u);
}

// The first call receives "one\n" and the file grows while it runs, so its result is thrown away
// and the callback runs again on "one\ntwo\n". Writing the first result would have lost the
// agent's new line. A callback must therefore be fit to run more than once.
TEST(Maintenance, RewriteNoticesLinesAppendedMeanwhile) {
  TempDir dir;
  auto path = dir / "t.jsonl";
  testing::write_text(path, "one\n");
  int calls = 0;
  auto outcome = rewrite_transcript(path, dir / "t.bak", [&](const std::string& bytes) {
    // The agent appends a line while the first rewrite is being computed.
    if (++calls == 1) {
      // The stream is a temporary, closed at the end of this statement, so the new line is in the
      // file before the callback returns.
      std::ofstream(path, std::ios::app) << "two\n";
    }
    std::string upper = bytes;
    // std::toupper is undefined for negative values other than EOF, hence the cast through
    // unsigned char.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return std::optional(std::make_pair(upper, std::uint32_t{1}));
  });
  ASSERT_TRUE(outcome.ok()) << outcome.error().text().shown(words_for_test());
  EXPECT_TRUE(outcome->rewritten);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(testing::read_text(path), "ONE\nTWO\n");
  // The backup also comes from the second reading; it holds the appended line and matches what was
  // actually replaced.
  EXPECT_EQ(testing::read_text(dir / "t.bak"), "one\ntwo\n");
}

// u1 has two children, a1 and u2, and the last-prompt record still points at a1 on the abandoned
// side. The active chain ends at a2, so one record pointing there is appended: five lines become
// six.
TEST(Maintenance, RealignAppendsOnlyForBranchesOffTheLeaf) {
  World w;
  auto branched = std::vector<Json>{user("u1", std::nullopt, "2025-01-01T00:00:00Z", "q1"),
                                    assistant("a1", "u1", "2025-01-01T00:00:01Z", "r1"),
                                    user("u2", std::string("u1"), "2025-01-01T00:00:02Z", "q2 edited"),
                                    assistant("a2", "u2", "2025-01-01T00:00:03Z", "r2"),
                                    Json{{"type", "last-prompt"}, {"leafUuid", "a1"}}};
  auto path = w.transcript("/p", "s", branched);
  // No trailing line feed: one is written before the record.
  auto body = testing::read_text(path);
  // Drops the final line feed. Without one being added first, the new record would be glued to the
  // last line and neither would parse.
  body.pop_back();
  testing::write_text(path, body);
  auto r = realign_claude_session_leaf("/p", "s");
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  EXPECT_EQ(*r, "a2");
  auto lines = testing::read_lines(path);
  ASSERT_EQ(lines.size(), 6u);
  // lastPrompt is the text of u2, the user prompt that leads to the new leaf a2.
  EXPECT_EQ(lines.back(), R"({"lastPrompt":"q2 edited","leafUuid":"a2","sessionId":"s","type":"last-prompt"})");
  // Now the pointer lies on the active chain: nothing more is written.
  EXPECT_EQ(*realign_claude_session_leaf("/p", "s"), std::nullopt);
  EXPECT_EQ(testing::read_lines(path).size(), 6u);
  // A transcript without branches is left alone whatever its pointer says.
  w.transcript("/p", "flat", {user("u1", std::nullopt, "t1", "q"), Json{{"type", "last-prompt"}, {"leafUuid", "zz"}}});
  // "zz" matches no record in the file, yet with a single branch there is nothing to realign.
  EXPECT_EQ(*realign_claude_session_leaf("/p", "flat"), std::nullopt);
}

// The file times are 100, 10 and 0 seconds before now, and the bound is 200 seconds before now, in
// milliseconds. The newest file, "summary-only", is never the answer because it holds only a
// summary and no conversation.
TEST(Maintenance, DetectActiveSession) {
  World w;
  auto now = std::time(nullptr);
  w.transcript("/p", "old", {user("u", std::nullopt, "t", "x")}, now - 100);
  w.transcript("/p", "expected", {user("u", std::nullopt, "t", "x")}, now - 10);
  w.transcript("/p", "summary-only", {Json{{"type", "summary"}, {"summary", "s"}}}, now);
  std::int64_t since = static_cast<std::int64_t>(now - 200) * 1000;
  // The expected session is itself the newest candidate, so there is no other session to report.
  EXPECT_EQ(*detect_active_claude_session("/p", "expected", since, {}), std::nullopt);
  EXPECT_EQ(*detect_active_claude_session("/p", "other", since, {}), "expected");
  // The last argument excludes sessions. With "expected" ruled out, the next newest, "old", is
  // chosen.
  EXPECT_EQ(*detect_active_claude_session("/p", "other", since, {"expected"}), "old");
  // A file modified exactly at the bound qualifies.
  EXPECT_EQ(*detect_active_claude_session("/p", "other", static_cast<std::int64_t>(now - 10) * 1000, {}), "expected");
  EXPECT_EQ(*detect_active_claude_session("/nowhere", "x", 0, {}), std::nullopt);
}

TEST(Maintenance, ProjectTrust) {
  World w;
  auto file = w.claude / ".claude.json";
  // In this raw string the doubled backslash is a JSON escape, so the key is C:\w, the same text
  // as the C++ literal passed below.
  testing::write_text(file, R"({"zeta":1,"projects":{"C:\\w":{"hasTrustDialogAccepted":true,"keep":2}}})");
  ASSERT_TRUE(ensure_claude_project_trusted("C:\\w").ok());
  auto j = Json::parse(testing::read_text(file));
  EXPECT_EQ(j["projects"]["C:\\w"]["hasCompletedProjectOnboarding"], true);
  EXPECT_EQ(j["projects"]["C:\\w"]["keep"], 2);
  // Trust is stored under the forward-slash spelling too, though the file had just the backslash
  // one and the call was made with backslashes.
  EXPECT_EQ(j["projects"]["C:/w"]["hasTrustDialogAccepted"], true);
  // Sorting the keys would put "projects" first; finding "zeta" there shows that the user's order
  // is kept.
  EXPECT_EQ(j.begin().key(), "zeta");
  EXPECT_TRUE(stdfs::exists(w.claude / ".claude.json.bak"));
  // A second run changes nothing and writes nothing.
  stdfs::remove(w.claude / ".claude.json.bak");
  ASSERT_TRUE(ensure_claude_project_trusted("C:\\w").ok());
  EXPECT_FALSE(stdfs::exists(w.claude / ".claude.json.bak"));
  // A file that does not parse is never overwritten.
  testing::write_text(file, "{broken");
  auto bad = ensure_claude_project_trusted("/x");
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 tests for a prefix, which leaves the parser's own wording after the
  // colon free to vary.
  EXPECT_EQ(bad.error().text().shown(words_for_test()).rfind("解析 .claude.json 失败（拒绝覆盖以保护用户配置）: ", 0), 0u);
  EXPECT_EQ(testing::read_text(file), "{broken");
  testing::write_text(file, "[1]");
  EXPECT_EQ(ensure_claude_project_trusted("/x").error().text().shown(words_for_test()), ".claude.json 顶层不是 JSON 对象");
  // The file still holds "[1]", which made the call above fail. A blank path succeeds regardless,
  // so it is dismissed before the file's content matters.
  EXPECT_TRUE(ensure_claude_project_trusted("  ").ok());
}

TEST(Maintenance, ClaudeJsonFollowsTheInstanceEnvironment) {
  World w;
  EXPECT_EQ(agents::claude_json_path().value(), w.claude / ".claude.json");
  // An extra instance gives its agents a directory of its own through the
  // overlay; this program must read and trust projects in that file.
  auto own = w.dir / "instance-claude";
  // The directory must exist: for a missing one the path falls back to the home folder, as the
  // next test shows.
  stdfs::create_directories(own);
  auto saved = process::inherited_overlay();
  process::set_inherited_overlay({{"CLAUDE_CONFIG_DIR", own.string()}});
  auto path = agents::claude_json_path();
  auto trusted = ensure_claude_project_trusted("/q");
  // The overlay belongs to the whole process. It is put back before the first ASSERT, because a
  // failing ASSERT leaves the test at once and would pass the overlay on to later tests.
  process::set_inherited_overlay(saved);
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, own / ".claude.json");
  ASSERT_TRUE(trusted.ok()) << trusted.error().text().shown(words_for_test());
  EXPECT_EQ(Json::parse(testing::read_text(own / ".claude.json"))["projects"]["/q"]["hasTrustDialogAccepted"], true);
  EXPECT_FALSE(stdfs::exists(w.claude / ".claude.json"));
}

TEST(Maintenance, ClaudeJsonOfAMissingConfigDirectoryIsTheHomeFile) {
  // Claude Code keeps ".claude.json" in the home folder when the directory it
  // is pointed at does not exist: trusting a project must neither create that
  // directory nor write a file there that the agent never reads.
  World w;
  auto missing = w.dir / "no-such-claude";
  w.env.set("CLAUDE_CONFIG_DIR", missing.string());
  EXPECT_EQ(agents::claude_json_path().value(), w.dir / "home" / ".claude.json");
  ASSERT_TRUE(ensure_claude_project_trusted("/m").ok());
  EXPECT_FALSE(stdfs::exists(missing));
  EXPECT_EQ(Json::parse(testing::read_text(w.dir / "home" / ".claude.json"))["projects"]["/m"]["hasTrustDialogAccepted"],
            true);
}

// B starts with a /clear 20 seconds after A's last record, so the chain from A ends at B. Nothing
// follows B, so asking from B gives no leaf.
TEST(Maintenance, ChainLeafAndSessionIdsThatAreNotNames) {
  World w;
  w.transcript("/p", "A", {user("a", std::nullopt, "2025-06-01T10:00:00Z", "q")}, 1000);
  w.transcript("/p", "B", {clear_command("b", "2025-06-01T10:00:20Z")}, 2000);
  EXPECT_EQ(*resolve_claude_session_chain_leaf("/p", "A"), "B");
  EXPECT_EQ(*resolve_claude_session_chain_leaf("/p", "B"), std::nullopt);
  // The id becomes a file name in the project's folder. Ids that are empty or contain path steps
  // must give an error, unlike a well-formed id without a file, which gives 0 or an empty list.
  for (const char* bad : {"../A", "..", "", "a/b"}) {
    EXPECT_FALSE(clean_claude_session_thinking("/p", bad).ok()) << bad;
    EXPECT_FALSE(list_session_prompts("/p", bad, std::nullopt).ok()) << bad;
  }
}

TEST(Recorder, LatestSessionMovesOnlyByClearCompactOrFork) {
  World w;
  auto row = w.session("t", "/p", std::string("X"));
  auto transcript = w.transcript("/p", "X", {user("u", std::nullopt, "t", "x")});
  auto log = w.claude / kRecorderFileName;
  // Builds one log record. Its cwd is "/p/" while the queries below pass "/p", so matching must
  // not depend on the trailing slash.
  auto line = [&](const std::string& sid, const std::string& source, std::int64_t ts, std::string path = "") {
    return Json{{"app_session_id", row}, {"session_id", sid}, {"cwd", "/p/"}, {"source", source}, {"ts", ts},
                {"transcript_path", path}}.dump() + "\n";
  };
  // Y came in by "resume", which does not move the session on, even though it is the later record.
  // The garbage line must be skipped without failing the call.
  testing::write_text(log, line("X", "startup", 1) + line("Y", "resume", 5) + "garbage\n");
  EXPECT_EQ(*get_latest_claude_session_id(w.db, row, std::nullopt, std::nullopt, std::string("/p")), std::nullopt);
  testing::write_text(log, line("X", "startup", 1) + line("Y", "clear", 5));
  EXPECT_EQ(*get_latest_claude_session_id(w.db, row, std::nullopt, std::nullopt, std::string("/p")), "Y");
  // The same log that just gave "Y" gives nothing for "remote:h": these records are not taken for
  // that host's.
  EXPECT_EQ(*get_latest_claude_session_id(w.db, row, std::nullopt, std::string("remote:h"), std::nullopt), std::nullopt);
  // A record whose transcript is gone is ignored.
  testing::write_text(log, line("X", "startup", 1) + line("Y", "clear", 5, (w.dir / "gone.jsonl").string()));
  EXPECT_EQ(*get_latest_claude_session_id(w.db, row, std::nullopt, std::nullopt, std::nullopt), "X");

  // The chat binding is appended once per pair.
  ASSERT_TRUE(record_claude_chat_session_binding(row, "Z", "/p").ok());
  ASSERT_TRUE(record_claude_chat_session_binding(row, "Z", "/p").ok());
  auto lines = testing::read_lines(log);
  // The log held two lines, and two identical bindings add one between them, making three.
  EXPECT_EQ(lines.size(), 3u);
  auto last = Json::parse(lines.back());
  EXPECT_EQ(last["source"], "chat");
  // The path is worked out from the project folder and the session id; Z has no transcript on disk
  // in this test.
  EXPECT_EQ(last["transcript_path"], (w.folder("/p") / "Z.jsonl").string());
  (void)transcript;
}

}  // namespace
}  // namespace brinvel::sessions_test
