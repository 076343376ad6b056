/*
 * Checks how the Antigravity provider reads conversations that are kept in two places: a JSONL
 * transcript per conversation and a SQLite database holding protocol-buffer blobs. The small
 * encoders build those blobs byte by byte, so the decoder is compared with the wire format and not
 * with an encoder of its own. AgyStore plants both halves under a home folder, and a provider then
 * lists, reads, exports and searches them. A conversation can have a transcript and no database;
 * it keeps its messages and title but has no workspace. Each store has to be planted before the
 * provider call that looks at it.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "fixtures.h"
#include "providers/antigravity/protobuf.h"
#include "providers/antigravity/provider.h"
#include "base/time_text.h"
#include "providers/utils.h"

using namespace brinvel;
using namespace brinvel::providers;
using namespace brinvel::test2;

namespace {

// Hand-encoded protocol-buffer fields.
std::string varint(std::uint64_t v) {
  // Seven bits go out per byte, lowest first, and the high bit says that more follow: 300 becomes
  // AC 02. The loop tests at its end so that 0 still gives one byte.
  std::string out;
  do {
    unsigned char b = v & 0x7F;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (v);
  return out;
}
// The tag is the field number shifted by three, plus wire type 2 for length-prefixed data. Field
// 30 gives 242, which no longer fits seven bits, so its tag takes two bytes: F2 01.
std::string bytes_field(std::uint32_t n, const std::string& payload) {
  return varint((std::uint64_t{n} << 3) | 2) + varint(payload.size()) + payload;
}
std::string varint_field(std::uint32_t n, std::uint64_t v) { return varint(std::uint64_t{n} << 3) + varint(v); }
// Wire type 1 carries exactly eight bytes and no length, so a reader has to know the width to step
// over it; type 5 below does the same with four.
std::string fixed64_field(std::uint32_t n) { return varint((std::uint64_t{n} << 3) | 1) + std::string(8, '\x01'); }
std::string fixed32_field(std::uint32_t n) { return varint((std::uint64_t{n} << 3) | 5) + std::string(4, '\x02'); }

// An empty created leaves the created_at key out altogether, which is how a step without a time is
// planted.
std::string entry(long long step, const std::string& type, const std::string& content, const std::string& created = "") {
  Json j = {{"step_index", step}, {"type", type}, {"content", content}};
  if (!created.empty()) j["created_at"] = created;
  return j.dump();
}

// A conversation id ties the two halves together: it names the folder under brain and the .db file
// under conversations. The two methods are independent, so a case can plant either half alone.
struct AgyStore : Home {
  stdfs::path root() const { return home() / ".gemini/antigravity-cli"; }
  void transcript(const std::string& id, const std::vector<std::string>& lines, std::time_t mtime = 1769850307) {
    auto p = root() / "brain" / id / ".system_generated/logs/transcript.jsonl";
    put_lines(p, lines);
    // Set after the write, since writing the file would replace the time.
    set_mtime(p, mtime);
  }
  // Without a workspace_uri the metadata blob simply lacks field 7; without a title only the step
  // "Old title" is left to supply one. Tables are created afresh, so call this once per id in a
  // store.
  void database(const std::string& id, std::optional<std::string> workspace_uri, std::optional<std::string> title) {
    stdfs::create_directories(root() / "conversations");
    sqlite3* db = nullptr;
    sqlite3_open((root() / "conversations" / (id + ".db")).c_str(), &db);
    sqlite3_exec(db,
                 "CREATE TABLE trajectory_metadata_blob (data BLOB);"
                 "CREATE TABLE steps (idx INTEGER, step_type INTEGER, step_payload BLOB);",
                 nullptr, nullptr, nullptr);
    auto insert = [&](const char* sql, std::vector<std::pair<int, std::string>> blobs) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
      // SQLITE_TRANSIENT makes SQLite take its own copy of the bytes, so the bound strings need
      // not outlive the bind call.
      for (auto& [i, b] : blobs) sqlite3_bind_blob(st, i, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
      EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
      sqlite3_finalize(st);
    };
    // One field of each wire type stands before field 7, so the workspace is found only if varint,
    // fixed64, length-prefixed and fixed32 values are all skipped by their right widths.
    std::string meta = varint_field(1, 300) + fixed64_field(2) + bytes_field(3, "other") + fixed32_field(4);
    if (workspace_uri) meta += bytes_field(7, *workspace_uri);
    insert("INSERT INTO trajectory_metadata_blob VALUES (?1)", {{1, meta}});
    // An older title step, the newest title step, and a step of another type.
    insert("INSERT INTO steps VALUES (1, 23, ?1)", {{1, bytes_field(30, bytes_field(4, "Old title"))}});
    // The title sits two levels down, field 4 inside field 30, with a varint ahead of it at both
    // levels. Its idx 5 is higher than the old title's 1, which makes it the newest.
    if (title) insert("INSERT INTO steps VALUES (5, 23, ?1)", {{1, varint_field(1, 9) + bytes_field(30, varint_field(2, 1) + bytes_field(4, *title))}});
    // Highest idx and the same nesting, but step_type 7 instead of 23: choosing by idx or by shape
    // alone would return this text.
    insert("INSERT INTO steps VALUES (9, 7, ?1)", {{1, bytes_field(30, bytes_field(4, "Not a title"))}});
    sqlite3_close(db);
  }
};

}  // namespace

TEST(AntigravityProtobuf, FieldsAndMalformedInput) {
  std::string msg = varint_field(1, 150) + fixed64_field(2) + fixed32_field(3) + bytes_field(5, "skip") +
                    bytes_field(7, "file:///home/u/my%20proj") + bytes_field(7, "second");
  EXPECT_EQ(protobuf_find_field(msg, 5), "skip");
  // Field 7 occurs twice in the message; the first occurrence is the one returned, still
  // percent-encoded. Only the file URI reader below decodes %20 to a space.
  EXPECT_EQ(protobuf_string_field(msg, 7), "file:///home/u/my%20proj");
  EXPECT_EQ(protobuf_find_field(msg, 9), std::nullopt);
  EXPECT_EQ(protobuf_file_uri_field(msg), "/home/u/my proj");
  // The slash before a drive letter goes, the scheme matches in either case and a localhost host
  // is dropped. An incomplete escape such as %2 stays as written, while another scheme or an empty
  // path gives no value.
  struct Case {
    std::string uri;
    std::optional<std::string> path;
  } uris[] = {
      {"file:///C:/work/app", "C:/work/app"},     {"FILE://localhost/srv/x", "/srv/x"},
      {"file:///a%2", "/a%2"},                    {"https://x/y", std::nullopt},
      {"file://", std::nullopt},                  {"file:///%E4%BD%A0", "/你"},
  };
  for (const auto& c : uris) EXPECT_EQ(protobuf_file_uri_field(bytes_field(7, c.uri)), c.path) << c.uri;
  // Truncation, lengths past the end and unknown wire types end the walk.
  std::string good = bytes_field(4, "x");
  // The whole field is 22 01 78, so the cut leaves a length of 1 with no byte behind it.
  EXPECT_EQ(protobuf_find_field(good.substr(0, good.size() - 1), 4), std::nullopt);
  // 22 is the tag of field 4 and 05 claims five bytes where two follow. The literal is split
  // because a hex escape would otherwise swallow the letters a and b as further digits.
  EXPECT_EQ(protobuf_find_field(std::string("\x22\x05""ab", 4), 4), std::nullopt);
  EXPECT_EQ(protobuf_find_field("\x08\x80", 4), std::nullopt);
  // Wire type 3 opens a group. The well-formed field 4 behind it must stay unfound, because the
  // walk stops there and does not try to resume.
  EXPECT_EQ(protobuf_find_field(varint((4u << 3) | 3) + good, 4), std::nullopt);
  // Five bytes are the tag and four of the eight value bytes. The three bytes of the good field
  // only bring that to seven, so the value still runs past the end.
  EXPECT_EQ(protobuf_find_field(fixed64_field(1).substr(0, 5) + good, 4), std::nullopt);
  // The bytes are framed correctly but are not valid UTF-8, and the string reader refuses them.
  EXPECT_EQ(protobuf_string_field(bytes_field(4, "\xff\xfe"), 4), std::nullopt);
}

TEST(Antigravity, ConversationsTitlesAndListing) {
  AgyStore s;
  AntigravityProvider p;
  // The steps are written as 3, 1, 2 to show that reading sorts them by step_index. The unparsable
  // line and the blank one are dropped, leaving four entries.
  s.transcript("c1",
               {entry(3, "PLANNER_RESPONSE", "Done.", "2026-01-31T09:05:09Z"),
                entry(1, "USER_INPUT", "<USER_REQUEST>\n  fix the login page  \n</USER_REQUEST>\n<ADDITIONAL_METADATA>x</ADDITIONAL_METADATA>",
                      "2026-01-31T09:05:07Z"),
                entry(2, "PLANNER_RESPONSE", "", "2026-01-31T09:05:08Z"), R"({"type":"NOTE","content":"no index"})",
                "garbage", "   "},
               100);
  s.database("c1", "file:///C:/work/app", "Stored English");
  s.transcript("c2", {entry(1, "USER_INPUT", "修复登录页面")}, 200);
  s.database("c2", "file:///C:/work/app/", "English");
  s.transcript("c3", {entry(1, "USER_INPUT", "english prompt")}, 300);
  s.database("c3", "file:///C:/work/app", "中文标题");
  s.transcript("c4", {entry(1, "USER_INPUT", "no database")}, 400);
  s.transcript("c5", {entry(1, "USER_INPUT", "elsewhere")}, 500);
  s.database("c5", "file:///other", std::nullopt);
  stdfs::create_directories(s.root() / "brain/no-transcript");

  auto entries = read_transcript_entries("c1");
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].type, "NOTE");  // no step_index sorts as 0
  EXPECT_EQ(entries[1].step_index, 1);
  EXPECT_EQ(entries[3].step_index, 3);

  EXPECT_EQ(*p.session_title("c1", ""), "Stored English");
  EXPECT_EQ(*p.session_title("c2", ""), "修复登录页面");  // the CJK prompt beats an English stored title
  EXPECT_EQ(*p.session_title("c3", ""), "中文标题");
  EXPECT_EQ(*p.session_title("c4", ""), "no database");
  // The newest title step counts: c1's older "Old title" step is passed over.
  EXPECT_EQ(*p.session_title("c5", ""), "Old title");
  // Backslashes and a trailing separator in the query still match both stored forms, with and
  // without a final slash.
  auto listed = p.list_sessions("C:\\work\\app\\");
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 3u);
  std::vector<std::string> ids;
  for (auto& s2 : *listed) ids.push_back(s2.id);
  // c1 has the lowest mtime, 100, yet leads because its steps carry times from 2026. c3 and c2
  // have no timed step and follow in the order of their mtimes, 300 before 200.
  EXPECT_EQ(ids, (std::vector<std::string>{"c1", "c3", "c2"}));  // by the last step's time text
  const auto& c1 = (*listed)[0];
  // The first and last timed steps, in the local form every listing gives
  // (the first entry in step order has no time).
  EXPECT_EQ(c1.created_at, time_text::local(*parse_rfc3339("2026-01-31T09:05:07Z")));
  EXPECT_EQ(c1.updated_at, time_text::local(*parse_rfc3339("2026-01-31T09:05:09Z")));
  EXPECT_EQ(c1.message_count, 2u);  // what the reader shows: the empty reply is none
  // The path comes back as the caller spelled it, not as the database stores it.
  EXPECT_EQ(c1.project_path, "C:\\work\\app\\");
  EXPECT_TRUE(c1.file_path.ends_with("brain/c1/.system_generated/logs/transcript.jsonl"));
  // This goes by the transcript's mtime, 300 for c3 against 100 for c1, so it can differ from the
  // first listed session.
  EXPECT_EQ(*p.detect_latest_session("C:/work/app"), "c3");
  auto all = p.list_all_sessions();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 4u);  // c4 has no workspace
}

TEST(Antigravity, MessagesExportAndSearch) {
  AgyStore s;
  AntigravityProvider p;
  std::string long_reply = repeat("x", 100) + "NEEDLE" + repeat("y", 100);
  s.transcript("c1",
               {entry(1, "USER_INPUT", "<USER_REQUEST> fix the needle </USER_REQUEST>", "t1"),
                entry(2, "PLANNER_RESPONSE", "", "t2"), entry(3, "PLANNER_RESPONSE", long_reply, ""),
                entry(4, "USER_INPUT", "plain text\n<ADDITIONAL_METADATA>needle</ADDITIONAL_METADATA>"),
                entry(5, "PLANNER_RESPONSE", "0123456789needle"), entry(6, "TOOL", "needle")});
  s.database("c1", "file:///w", std::nullopt);
  s.transcript("c2", {entry(1, "USER_INPUT", "needle elsewhere"), entry(2, "PLANNER_RESPONSE", "needle 2"),
                      entry(3, "PLANNER_RESPONSE", "needle 3")});

  auto msgs = p.read_messages("c1", "");
  ASSERT_TRUE(msgs.ok());
  // Six steps give five messages: the empty reply vanishes, four are dialogue, and the TOOL step
  // turns into the closing note.
  ASSERT_EQ(msgs->size(), 5u);
  EXPECT_EQ((*msgs)[0].role, "human");  // the role the window shows as the user's
  EXPECT_EQ((*msgs)[0].content, "fix the needle");
  EXPECT_EQ((*msgs)[0].timestamp, "t1");
  EXPECT_EQ((*msgs)[1].timestamp, std::nullopt);
  EXPECT_EQ((*msgs)[2].content, "plain text");
  // The TOOL step is of no kind the layout names: said after the conversation.
  EXPECT_EQ(msgs->back().role, "system");
  EXPECT_EQ(msgs->back().content, "── 未读的记录 1 条（TOOL ×1） ──");
  EXPECT_EQ(*p.count_messages("c1", ""), 4u);  // what the reader shows: the empty reply is none

  auto md = p.export_markdown("c1", "/ignored");
  ASSERT_TRUE(md.ok());
  // A message without a time gets a heading without the dot and time. The title comes from the old
  // title step, as no newer one was planted.
  EXPECT_TRUE(md->starts_with("# Old title\n\n## 用户 · t1\n\nfix the needle\n\n## Antigravity\n\n")) << *md;
  EXPECT_EQ(p.export_markdown("none", "").error().text().shown(words_for_test()), "Antigravity 会话 none 没有可导出的消息");

  auto hits = p.search_sessions("needle", 10);
  ASSERT_TRUE(hits.ok());
  std::vector<std::string> found;
  for (auto& h : *hits) found.push_back(h.session_id + ":" + h.matched_text);
  // ADDITIONAL_METADATA is cut off the user's text; the TOOL step is no dialogue.
  ASSERT_EQ(hits->size(), 6u);
  const auto& in_long = *std::find_if(hits->begin(), hits->end(), [](auto& h) { return h.matched_text == "NEEDLE"; });
  // The context reaches 60 characters to either side of the match, and the matched text keeps its
  // own case. With only ten characters in front, the next case gets the whole text.
  EXPECT_EQ(in_long.context, repeat("x", 60) + "NEEDLE" + repeat("y", 60));
  EXPECT_EQ(in_long.project_path, "/w");
  const auto& early = *std::find_if(hits->begin(), hits->end(), [](auto& h) { return h.context == "0123456789needle"; });
  EXPECT_EQ(early.matched_text, "needle");
  EXPECT_TRUE(p.search_sessions("  ", 10)->empty());
  EXPECT_TRUE(p.search_sessions("needle", 0)->empty());
  // A limit reached inside one conversation looks at no other.
  auto two = p.search_sessions("needle", 2);
  ASSERT_EQ(two->size(), 2u);
  // Each conversation holds three hits, so a limit of 2 is used up within whichever one is
  // searched first.
  auto first = list_antigravity_conversations()->front().id;
  EXPECT_EQ((*two)[0].session_id, first);
  EXPECT_EQ((*two)[1].session_id, first);
}

TEST(Antigravity, IdsThatAreNoFolderNamesFindNothing) {
  AgyStore s;
  AntigravityProvider p;
  s.transcript("c1", {entry(1, "USER_INPUT", "hi")});
  // This transcript lies directly under brain, where ".", the empty id and "../brain" would all
  // lead if they were joined to the path unchecked. "c1/../c1" would likewise lead back to the
  // real c1.
  put_lines(s.root() / "brain/.system_generated/logs/transcript.jsonl", {entry(1, "USER_INPUT", "outside")});
  for (std::string bad : {"..", ".", "c1/../c1", "", "../brain"}) {
    EXPECT_FALSE(*p.session_exists(bad, "")) << bad;
    EXPECT_TRUE(p.read_messages(bad, "")->empty()) << bad;
  }
  EXPECT_TRUE(*p.session_exists("c1", ""));
  EXPECT_EQ(*p.session_state("c2", ""), SessionState::Missing);
}

TEST(Antigravity, LaunchAndIdentity) {
  AgyStore s;
  AntigravityProvider p;
  SpawnOptions o;
  o.project_path = "/p";
  o.mode = SpawnMode::Resume;
  o.model = "gemini-3.5-flash-low";
  o.resume_session_id = "abc";
  auto c = p.spawn_config(o);
  EXPECT_EQ(c->command, "agy");
  EXPECT_EQ(c->args, (std::vector<std::string>{"--model", "gemini-3.5-flash-low", "--conversation", "abc"}));
  EXPECT_EQ(c->env.at("TERM"), "xterm-256color");
  o.mode = SpawnMode::WithPrompt;
  o.initial_prompt = "do it";
  o.model = "";
  // Both a prompt and the earlier resume id are set, but neither reaches the arguments in this
  // mode, and an empty model adds no --model flag.
  EXPECT_TRUE(p.spawn_config(o)->args.empty());
  // The comma expression creates the folder before the script is written into it. The bare command
  // name had to be checked earlier, since from here on the provider finds this file and returns
  // its full path.
  brinvel::testing::write_script((stdfs::create_directories(s.home() / ".local/bin"), s.home() / ".local/bin/agy"),
                                 "#!/bin/sh\necho 'agy 1.4.2'\n");
  EXPECT_EQ(p.spawn_config(o)->command, (s.home() / ".local/bin/agy").string());
  EXPECT_EQ(*p.detect_version(), "1.4.2");

  auto caps = p.capabilities();
  EXPECT_FALSE(caps.token_stats);
  EXPECT_FALSE(caps.export_html);
  EXPECT_TRUE(caps.mcp_support);
  EXPECT_EQ(p.models().size(), 14u);
  EXPECT_TRUE(p.models().front().is_default);
  EXPECT_FALSE(p.token_usage("c1", "")->has_value());
}

// The transcript's layout: the dialogue is read; a step of a kind nobody
// named is counted and said after the conversation, and counts as no message.
TEST(Antigravity, AStepOfAKindNobodyNamedIsCountedAndSaid) {
  // Steps are grouped by type, so two HOLOGRAM steps make one note with ×2, and an empty one
  // counts too. A step without a type is shown as a question mark.
  const PlantedKinds cases[] = {
      {"the dialogue alone", {}, std::nullopt},
      {"a step of a later release", {entry(3, "HOLOGRAM", "h"), entry(4, "HOLOGRAM", "")},
       "── 未读的记录 2 条（HOLOGRAM ×2） ──"},
      {"a step with no kind", {R"({"step_index":3,"content":"what am I"})"}, "── 未读的记录 1 条（? ×1） ──"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AgyStore s;
    std::vector<std::string> lines = {entry(1, "USER_INPUT", "<USER_REQUEST>go</USER_REQUEST>", "t1"),
                                      entry(2, "PLANNER_RESPONSE", "done", "t2")};
    lines.insert(lines.end(), c.planted.begin(), c.planted.end());
    s.transcript("c1", lines);
    AntigravityProvider p;
    auto msgs = p.read_messages("c1", "");
    ASSERT_TRUE(msgs.ok());
    EXPECT_EQ(shown_lines(*msgs), with_note({"human: go", "assistant: done"}, c));
    EXPECT_EQ(*p.count_messages("c1", ""), 2u);
    auto md = p.export_markdown("c1", "");
    ASSERT_TRUE(md.ok());
    // The note must not appear in the export under a heading of the agent, as if the agent had
    // said it.
    EXPECT_EQ(md->find("## Antigravity\n\n──") , std::string::npos) << *md;
  }
}
