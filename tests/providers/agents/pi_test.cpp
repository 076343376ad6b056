/*
 * Builds Pi session files on disk and checks what PiProvider makes of them when it lists, reads,
 * counts, searches, clones and exports, and which command line it starts Pi with. PiStore points
 * PI_CODING_AGENT_DIR at its own folder, so it has to exist before a provider call that looks for
 * sessions; session_rec and pi_msg make the lines that its add method writes. The later tests copy
 * a stored fixture session instead and append entries to it, where parentId decides what belongs
 * to the conversation. Many tests compare the reader, the count and the listing, because all three
 * have to agree on what a message is.
 */
#include <gtest/gtest.h>

#include "base/time_text.h"
#include "../helpers.h"
#include "fixtures.h"
#include "providers/pi/provider.h"
#include "providers/utils.h"

using namespace brinvel;
using namespace brinvel::providers;
using namespace brinvel::test2;

namespace {

const std::string kPiProject = "/home/u/proj";

// The record that gives a session its work directory and creation time. A file without it is still
// listed under its project folder, but its creation time is then the file time and
// list_all_sessions leaves it out.
std::string session_rec(const std::string& id, const std::string& cwd) {
  return Json{{"type", "session"}, {"id", id}, {"cwd", cwd}, {"timestamp", "2026-01-31T09:05:07.000Z"}}.dump();
}
// One message record as a line. The timestamp is Json and not text, so a test can pass
// milliseconds as a number or a text that is no date. A null usage leaves the key out altogether.
std::string pi_msg(const std::string& role, Json content, Json ts = "2026-01-31T09:05:08Z", Json usage = nullptr) {
  Json m = {{"role", role}, {"content", content}};
  if (!usage.is_null()) m["usage"] = usage;
  return Json{{"type", "message"}, {"timestamp", ts}, {"message", m}}.dump();
}

struct PiStore : Home {
  // The provider and the free pi_ functions find the store through this variable; no test hands
  // them a root folder.
  PiStore() { env.set("PI_CODING_AGENT_DIR", (dir / "pi").string()); }
  // The folder name comes from the code under test, so this helper alone would not show a wrong
  // name. FolderAndFileNames compares the names with literal texts for that reason.
  stdfs::path folder(const std::string& project) { return dir / "pi/sessions" / pi_project_dir_name(project); }
  // Writes one session file and returns its path. The time in the file name is the same for each
  // call, so within a project the id alone tells files apart and a repeated id means the same
  // file. The default mtime is 2026-01-31T09:05:07Z, the instant that session_rec uses.
  stdfs::path add(const std::string& project, const std::string& id, const std::vector<std::string>& lines,
                  std::time_t mtime = 1769850307) {
    auto p = folder(project) / ("2026-01-31T09-05-07-000Z_" + id + ".jsonl");
    put_lines(p, lines);
    // Set after the write, which would otherwise leave the current time on the file.
    set_mtime(p, mtime);
    return p;
  }
};

}  // namespace

// A folder name is the project path without its leading slash, with separators and the drive colon
// turned into dashes, between two pairs of dashes. In "C:\w" the colon and the backslash give one
// dash each, hence "C--w" in the middle.
TEST(Pi, FolderAndFileNames) {
  PiStore s;
  EXPECT_EQ(pi_project_dir_name("/home/u/proj"), "--home-u-proj--");
  EXPECT_EQ(pi_project_dir_name("C:\\w"), "--C--w--");
  EXPECT_EQ(pi_session_id_of("2026-01-31T09-05-07-000Z_abc.jsonl"), "abc");
  // The id starts after the last underscore, and a doubled extension is removed whole, so only "c"
  // is left. A name without an underscore has no id.
  EXPECT_EQ(pi_session_id_of("a_b_c.jsonl.jsonl"), "c");
  EXPECT_EQ(pi_session_id_of("noid.jsonl"), std::nullopt);
  // A folder whose name only contains the project's name is found too.
  stdfs::create_directories(s.dir / "pi/sessions/x--home-u-proj--");
  EXPECT_EQ(*pi_project_sessions_dir(kPiProject), s.dir / "pi/sessions/x--home-u-proj--");
  // The exact folder now exists beside the one that merely contains the name, and the exact one
  // has to win.
  stdfs::create_directories(s.folder(kPiProject));
  EXPECT_EQ(*pi_project_sessions_dir(kPiProject), s.folder(kPiProject));
}

// The file times 100, 150 and 200 fix the order of the list, newest first: b, same-time, named.
TEST(Pi, ListingTitlesAndTheNewestSession) {
  PiStore s;
  PiProvider p;
  // A blank session_info name is no title, and the user text that opens with a line break is
  // passed over too, so the title comes from the command tag in the next user message. The last
  // two records are the ones that must not be counted.
  s.add(kPiProject, "named",
        {session_rec("named", kPiProject), R"({"type":"session_info","name":"   "})", pi_msg("user", "\n  later line"),
         pi_msg("user", "<command-name>/review</command-name>"), pi_msg("assistant", ""),
         pi_msg("assistant", Json::array({{{"type", "image"}}}))},
        100);
  s.add(kPiProject, "b",
        {session_rec("b", kPiProject), R"({"type":"session_info","name":" Named "})", pi_msg("user", "hi")}, 200);
  s.add(kPiProject, "same-time", {pi_msg("user", "x")}, 150);
  // This name gives no id. The file gets the newest time of all, 999, so it would head the list
  // and win detect_latest_session if it were not left out.
  put_lines(s.folder(kPiProject) / "no-underscore.jsonl", {pi_msg("user", "x")});
  set_mtime(s.folder(kPiProject) / "no-underscore.jsonl", 999);

  auto listed = p.list_sessions(kPiProject);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].id, "b");
  EXPECT_EQ((*listed)[0].title, "Named");
  // The creation time comes from the session record and the update time from the file. The two lie
  // far apart here, so a mix-up would show.
  EXPECT_EQ((*listed)[0].created_at, time_text::local(1769850307));
  EXPECT_EQ((*listed)[0].updated_at, time_text::local(200));
  EXPECT_EQ((*listed)[1].id, "same-time");
  EXPECT_EQ((*listed)[1].created_at, time_text::local(150));  // no session record: the file time
  const auto& named = (*listed)[2];
  EXPECT_EQ(named.title, "/review");
  // The listing counts what the reader shows: neither the empty assistant
  // text nor the message without text parts.
  EXPECT_EQ(named.message_count, 2u);
  EXPECT_EQ(*p.count_messages("named", kPiProject), named.message_count);
  EXPECT_EQ(*p.detect_latest_session(kPiProject), "b");
  // On equal times the file listed first wins.
  set_mtime(s.folder(kPiProject) / "2026-01-31T09-05-07-000Z_same-time.jsonl", 200);
  std::string first;
  // The order of a directory iterator is unspecified, so the winner of the tie cannot be written
  // down as a constant. The test walks the same folder and takes whichever of the two files comes
  // first.
  for (auto& e : stdfs::directory_iterator(s.folder(kPiProject)))
    if (auto id = pi_session_id_of(e.path().filename().string()); id && (*id == "b" || *id == "same-time")) {
      first = *id;
      break;
    }
  EXPECT_EQ(*p.detect_latest_session(kPiProject), first);
  auto all = p.list_all_sessions();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 2u);  // "same-time" has no work directory
}

// The file holds three messages, one system record and a line that was cut short. The reader
// returns four entries, the three messages and a closing note, while count_messages and the
// export's header say 3. The cut line appears in none of them.
TEST(Pi, MessagesUsageAndExport) {
  PiStore s;
  PiProvider p;
  // The timestamps take three forms: milliseconds as a number, a text that cannot be parsed and is
  // shown unchanged, and an ISO text. The two text parts of the first answer are joined with a
  // space, which gives "An swer".
  s.add(kPiProject, "a",
        {session_rec("a", kPiProject), pi_msg("user", "Question", 1769850307123LL),
         pi_msg("assistant", Json::array({{{"type", "text"}, {"text", "An"}}, {{"type", "text"}, {"text", "swer"}}}),
                "not a date", {{"input", 10}, {"output", 5}, {"cost", {{"total", 0.5}}}}),
         pi_msg("assistant", "again", "2026-01-31T09:05:09Z", {{"input", 1}, {"output", 1}, {"cacheWrite", 7}}),
         pi_msg("system", "hidden"), "{partial"},
        100);
  auto msgs = p.read_messages("a", kPiProject);
  ASSERT_TRUE(msgs.ok());
  // A "system" message is no kind Pi writes: it is counted and said.
  ASSERT_EQ(msgs->size(), 4u);
  // A message record is named by type and role in the note, other records by their type alone, as
  // in the branch_point note further down.
  EXPECT_EQ(msgs->back().content, "── 未读的记录 1 条（message/system ×1） ──");
  EXPECT_EQ(*p.count_messages("a", kPiProject), 3u);
  EXPECT_EQ((*msgs)[0].role, "human");
  EXPECT_EQ((*msgs)[0].timestamp, time_text::local(1769850307));
  EXPECT_EQ((*msgs)[1].content, "An swer");
  EXPECT_EQ((*msgs)[1].timestamp, "not a date");
  ASSERT_TRUE((*msgs)[1].token_usage.has_value());
  EXPECT_EQ((*msgs)[1].token_usage->input_tokens, 10u);
  EXPECT_FALSE((*msgs)[0].token_usage.has_value());

  // Usage is summed over the messages that carry it: input 10 + 1, output 5 + 1. Cache writes
  // occur in one message, which gives 7. Cache reads occur in none, so that field stays without a
  // value instead of showing 0. The project path passed here is not the session's, yet the file is
  // found.
  auto u = p.token_usage("a", "/anywhere");
  ASSERT_TRUE(u.ok() && u->has_value());
  EXPECT_EQ((*u)->input_tokens, 11u);
  EXPECT_EQ((*u)->output_tokens, 6u);
  EXPECT_EQ((*u)->cache_creation_tokens, 7u);
  EXPECT_FALSE((*u)->cache_read_tokens.has_value());
  EXPECT_DOUBLE_EQ(*(*u)->cost_usd, 0.5);

  auto md = p.export_markdown("a", kPiProject);
  ASSERT_TRUE(md.ok());
  // The first user text becomes the heading, and the note closes the export without a speaker
  // heading of its own. 1769850309 is the 09:05:09 of the last answer.
  EXPECT_EQ(*md, "# Question\n\n> **项目路径**: `" + kPiProject +
                     "`  \n> **会话 ID**: `a`  \n> **消息数**: 3\n\n---\n\n## 用户（" + time_text::local(1769850307) +
                     "）\n\nQuestion\n\n## Pi（not a date）\n\nAn swer\n\n## Pi（" + time_text::local(1769850309) +
                     "）\n\nagain\n\n── 未读的记录 1 条（message/system ×1） ──\n\n");
  EXPECT_EQ(p.export_markdown("zz", kPiProject).error().text().shown(words_for_test()), "会话 zz 没有可导出的对话内容");
  EXPECT_TRUE(*p.session_exists("a", "/other"));  // found in any folder
  EXPECT_EQ(*p.session_state("zz", kPiProject), SessionState::Missing);
}

TEST(Pi, SearchSkipsLongLinesAndGivesEveryHit) {
  PiStore s;
  PiProvider p;
  // The record around the content takes 92 bytes, so padded has 7 + 3990 + 92 = 4089 bytes and
  // longer has 4299, one on each side of the 4096 that the asserts below pin down.
  std::string padded = pi_msg("user", "needle " + repeat("p", 3990));
  std::string longer = pi_msg("user", "needle " + repeat("p", 4200));
  ASSERT_LE(padded.size(), 4096u);
  ASSERT_GT(longer.size(), 4096u);
  s.add(kPiProject, "a",
        {session_rec("a", kPiProject), pi_msg("user", "Needle one"), pi_msg("assistant", "needle two"),
         pi_msg("tool", "needle three"), padded, longer});
  auto hits = p.search_sessions("NEEDLE", 100);
  ASSERT_TRUE(hits.ok());
  // Five lines hold the word. The tool record is a hit although the reader does not show it as a
  // message, and that makes padded the fourth hit.
  ASSERT_EQ(hits->size(), 4u);  // the long line is not searched
  EXPECT_EQ((*hits)[0].matched_text, "Needle one");
  EXPECT_EQ((*hits)[0].project_path, kPiProject);
  EXPECT_EQ((*hits)[0].context, kPiProject);
  EXPECT_EQ((*hits)[0].title, "Needle one");
  // The excerpt keeps 60 characters after the match: the space and 59 of the 3990 letters.
  EXPECT_EQ((*hits)[3].matched_text, "needle " + repeat("p", 59) + "...");
  // The limit counts hits and not sessions, since all of them are in one file here.
  EXPECT_EQ(p.search_sessions("needle", 1)->size(), 1u);
  EXPECT_TRUE(p.search_sessions("", 10)->empty());
  // read_messages still returns the long line's message (the "tool" role is no message).
  auto msgs = p.read_messages("a", kPiProject);
  ASSERT_EQ(msgs->size(), 5u);  // and a note naming the "tool" record
  // Index 3 is the long message: the tool record takes no place among the messages, and the note
  // about it comes last.
  EXPECT_EQ((*msgs)[3].content.size(), 7u + 4200u);
}

// The search reads closely only lines whose bytes may hold the query; these
// are the lines such a filter could wrongly pass over.
TEST(Pi, SearchFindsHitsTheByteFilterCouldMiss) {
  const std::string esc = R"({"type":"message","timestamp":"t2","message":{"role":"user","content":"n\u0065edle \"said\" a\/b"}})";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string query;
    std::vector<std::string> want;  // matched texts, in order
  };
  // Filler is asked for up to 20 bytes below 1 MiB, so the next record, which is longer than that,
  // lies across the boundary. The record after it shows that the search goes on, and in order.
  auto across = brinvel::test::filler_up_to((1u << 20) - 20);
  across.push_back(pi_msg("user", "the needle across the block"));
  across.push_back(pi_msg("user", "needle after it"));
  // The last two cases are opposites. "nee dle" stands in no single text item and exists only once
  // the items are joined with a space, so it has to be found. In the metadata case the raw lines
  // do hold the word, in the work directory, a timestamp and an image item, but none of these is
  // conversation text, so there is no hit.
  std::vector<Case> cases = {
      {"hit crossing the first read block", across, "NEEDLE", {"the needle across the block", "needle after it"}},
      {"escaped letter", {esc}, "needle", {"needle \"said\" a/b"}},
      {"escaped quote", {esc}, "\"SAID\"", {"needle \"said\" a/b"}},
      {"escaped slash", {esc}, "a/b", {"needle \"said\" a/b"}},
      {"query over joined text items",
       {pi_msg("user", Json::array({{{"type", "text"}, {"text", "nee"}}, {{"type", "text"}, {"text", "dle x"}}}))},
       "nee dle",
       {"nee dle x"}},
      {"only in metadata",
       {session_rec("a", "/home/needle"), pi_msg("user", "plain", "needle-time"),
        pi_msg("user", Json::array({{{"type", "image"}, {"text", "needle"}}}))},
       "needle",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PiStore s;
    PiProvider p;
    s.add(kPiProject, "a", c.lines);
    auto got = brinvel::test::matched_texts(p, c.query, 100);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
  }
}

// JSON records come out compact with sorted keys, and the session record gets the new id while the
// message keeps its own id m1. Blank lines are dropped, and a line that is not JSON is carried
// over as it is.
TEST(Pi, CloneRewritesEveryLineInOrder) {
  PiStore s;
  PiProvider p;
  auto src = s.add(kPiProject, "orig",
                   {R"({"type":"session","id":"orig","cwd":"/c","b":1,"a":2})", "", "   ", "not json",
                    R"({"z":1,"type":"message","id":"m1"})"});
  // The result has two layers: ok says that the call worked, has_value that there was a session to
  // copy. The unknown id at the end of the test gives the first without the second.
  auto id = p.clone_session("orig", kPiProject);
  ASSERT_TRUE(id.ok() && id->has_value());
  stdfs::path copy;
  // The time in the new name is not known beforehand, so the file is looked up by the id that
  // clone_session returned.
  for (auto& e : stdfs::directory_iterator(s.folder(kPiProject)))
    if (e.path().filename().string().ends_with("_" + **id + ".jsonl")) copy = e.path();
  ASSERT_FALSE(copy.empty());
  EXPECT_EQ(brinvel::testing::read_text(copy), R"({"a":2,"b":1,"cwd":"/c","id":")" + **id +
                                                   R"(","type":"session"})" "\nnot json\n" R"({"id":"m1","type":"message","z":1})" "\n");
  // The name starts with the current UTC time.
  auto name = copy.filename().string();
  // 25 characters of time prefix, 36 for the new id and 6 for ".jsonl". Only fixed letters of the
  // prefix are compared, as the time differs from run to run.
  EXPECT_EQ(name.size(), std::string("2026-01-31T09-05-07-000Z_").size() + 36 + 6);
  EXPECT_EQ(name[10], 'T');
  EXPECT_EQ(name[23], 'Z');
  // Just the source and the copy, with no temporary file left beside them.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(s.folder(kPiProject)), stdfs::directory_iterator()), 2);
  EXPECT_FALSE(p.clone_session("none", kPiProject)->has_value());
}

// The mode decides which options count. New passes an id as --session-id and drops the prompt.
// Resume passes it as --session and falls back to a bare --resume without one. WithPrompt drops
// the id and gives the prompt as a plain argument. An empty model or prompt is treated like a
// missing one.
TEST(Pi, LaunchArgumentsByMode) {
  PiProvider p;
  struct Case {
    SpawnMode mode;
    std::optional<std::string> resume, prompt, model;
    std::vector<std::string> args;
  } cases[] = {
      {SpawnMode::New, std::nullopt, std::nullopt, std::nullopt, {}},
      {SpawnMode::New, "id1", "ignored", "m", {"--session-id", "id1", "--model", "m"}},
      {SpawnMode::Resume, "id1", std::nullopt, std::nullopt, {"--session", "id1"}},
      {SpawnMode::Resume, std::nullopt, std::nullopt, "", {"--resume"}},
      {SpawnMode::WithPrompt, "ignored", "do it", std::nullopt, {"do it"}},
      {SpawnMode::WithPrompt, std::nullopt, "", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SpawnOptions o;
    o.project_path = "/p";
    o.mode = c.mode;
    o.resume_session_id = c.resume;
    o.initial_prompt = c.prompt;
    o.model = c.model;
    o.env_overrides = {{"A", "1"}};
    auto cfg = p.spawn_config(o);
    EXPECT_EQ(cfg->command, "pi");
    EXPECT_EQ(cfg->args, c.args) << spawn_mode_word(c.mode);
    EXPECT_EQ(cfg->env, (std::map<std::string, std::string>{{"A", "1"}}));
  }
}

TEST(Pi, LastLinesWithoutALineBreak) {
  PiStore s;
  PiProvider p;
  // A complete last line without its line break is read; a cut-off one is skipped.
  auto f =
      s.add(kPiProject, "whole", {session_rec("whole", kPiProject), pi_msg("user", "one"), pi_msg("assistant", "two")});
  put_lines(f, {session_rec("whole", kPiProject), pi_msg("user", "one"), pi_msg("assistant", "two")}, false);
  EXPECT_EQ(p.read_messages("whole", kPiProject)->size(), 2u);
  // Thirty characters end in the middle of the record, so the last line is not valid JSON. The
  // listing has to leave it out of its count just as the reader does.
  put_lines(f, {session_rec("whole", kPiProject), pi_msg("user", "one"), pi_msg("assistant", "two").substr(0, 30)},
            false);
  auto msgs = p.read_messages("whole", kPiProject);
  ASSERT_EQ(msgs->size(), 1u);
  EXPECT_EQ((*msgs)[0].content, "one");
  EXPECT_EQ(p.list_sessions(kPiProject)->front().message_count, 1u);
}

// A session Pi wrote against the stand-in API (two turns, the second by
// --continue) in the folder Pi named for its project: every row finds it
// under the project's path and reads the same two turns.
TEST(Pi, TheFolderPiWritesIsTheProjects) {
  PiStore s;
  stdfs::copy(stdfs::path(BRINVEL_SOURCE_DIR) / "tests/fixtures/pi/agent", s.dir / "pi", stdfs::copy_options::recursive);
  const std::string project = "/tmp/ro-pi/proj", sid = "01a281f6-e9dc-769e-b3b2-7ec6f30cc288";
  PiProvider p;
  auto rows = p.list_sessions(project);
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].id, sid);
  EXPECT_EQ((*rows)[0].message_count, 4u);
  EXPECT_EQ(*p.detect_latest_session(project), std::optional<std::string>(sid));
  auto msgs = p.read_messages(sid, project);
  ASSERT_TRUE(msgs.ok()) << msgs.error().text();
  std::vector<std::string> texts;
  for (const auto& m : *msgs) texts.push_back(m.role + ": " + m.content);
  EXPECT_EQ(texts, (std::vector<std::string>{"human: first pi turn about heron", "assistant: Hello from the stand-in.",
                                             "human: second pi turn about crane", "assistant: Hello from the stand-in."}));
  EXPECT_EQ(*p.count_messages(sid, project), 4u);
  // No hints are passed, so the project path has to come from the store itself.
  auto all = p.list_all_sessions_with_hints({});
  ASSERT_TRUE(all.ok() && all->size() == 1u);
  EXPECT_EQ((*all)[0].project_path, project);
}

// Every kind Pi wrote is read or declared; a kind nobody named is counted
// and said after the conversation, a compaction reads as a separator.
TEST(Pi, RecordsOfAKindNobodyNamedAreCountedAndSaid) {
  const std::string project = "/tmp/ro-pi/proj", sid = "01a281f6-e9dc-769e-b3b2-7ec6f30cc288";
  // 2801a133 is the id of the fixture's last answer, so a planted entry that names it as its
  // parent carries on from the end of the conversation.
  struct Case {
    const char* what;
    std::vector<std::string> planted;
    std::vector<std::string> tail;  // the last messages' roles
  } cases[] = {
      {"as written", {}, {"human", "assistant"}},
      {"an entry of a later release", {R"({"type":"branch_point","id":"b1","parentId":"2801a133"})"},
       {"assistant", "system"}},
      {"a compaction", {R"({"type":"compaction","id":"c1","parentId":"2801a133","summary":"s","tokensBefore":40})"},
       {"assistant", "system"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PiStore s;
    // Each case works on a fresh copy, because the planted lines are written into the session
    // file.
    stdfs::copy(stdfs::path(BRINVEL_SOURCE_DIR) / "tests/fixtures/pi/agent", s.dir / "pi", stdfs::copy_options::recursive);
    auto file = *pi_find_session_file(project, sid);
    ASSERT_TRUE(file);
    std::string text = brinvel::testing::read_text(*file);
    // The planted lines have to come last, since the conversation that is read is the one that
    // ends at the file's last entry.
    for (const auto& line : c.planted) text += line + "\n";
    put(*file, text);
    auto msgs = PiProvider().read_messages(sid, project);
    ASSERT_TRUE(msgs.ok());
    ASSERT_GE(msgs->size(), 2u);
    // The untouched fixture ends with a question and its answer. A note or a separator adds one
    // system message after that answer, which moves the pair along by one.
    EXPECT_EQ((std::vector<std::string>{(*msgs)[msgs->size() - 2].role, msgs->back().role}), c.tail);
    // Neither the note nor the separator counts as a message, so the four messages of the two
    // turns remain.
    EXPECT_EQ(*PiProvider().count_messages(sid, project), 4u);
  }
  PiStore s;
  stdfs::copy(stdfs::path(BRINVEL_SOURCE_DIR) / "tests/fixtures/pi/agent", s.dir / "pi", stdfs::copy_options::recursive);
  auto file = *pi_find_session_file(project, sid);
  put(*file, brinvel::testing::read_text(*file) + R"({"type":"branch_point","id":"b1"})" "\n");
  EXPECT_EQ(PiProvider().read_messages(sid, project)->back().content, "── 未读的记录 1 条（branch_point ×1） ──");
}

// A reply Pi could not get (the model's API unreachable) or that was stopped
// is kept as an assistant message with its stop reason: it reads as Pi's
// failure in its own words, after whatever the reply said, and is no message
// of the conversation's count.
TEST(Pi, AFailedReplyReadsAsPisFailure) {
  const std::string project = "/tmp/ro-pi/proj", sid = "01a281f6-e9dc-769e-b3b2-7ec6f30cc288";
  // Makes one assistant record that follows the fixture's last answer. Null words leave
  // errorMessage out, which is a different input from the blank text in the stopped case.
  auto failed = [](Json content, const char* stop, Json words) {
    Json m = {{"role", "assistant"}, {"content", content}, {"stopReason", stop}};
    if (!words.is_null()) m["errorMessage"] = words;
    return Json{{"type", "message"}, {"id", "f1"}, {"parentId", "2801a133"}, {"timestamp", "2026-12-17T03:07:00.000Z"},
                {"message", m}}
        .dump();
  };
  // The stop reason decides, not the error text: "stop" with an errorMessage reads as an ordinary
  // answer, while "error" without words and "aborted" with blank ones each get a fixed sentence.
  struct Case {
    const char* what;
    std::string planted;
    std::vector<std::string> tail;  // the last messages as "role: text"
    // 4 when the planted reply has no text and 5 when it has some; the error entry itself adds
    // nothing.
    std::uint64_t count;
  } cases[] = {
      {"no content, the error's words", failed(Json::array(), "error", "Connection error."),
       {"assistant: Hello from the stand-in.", "error: Connection error."}, 4},
      {"a reply cut short keeps its words", failed(Json::array({{{"type", "text"}, {"text", "Half"}}}), "error", "terminated"),
       {"assistant: Half", "error: terminated"}, 5},
      {"no words at all", failed(Json::array(), "error", nullptr), {"assistant: Hello from the stand-in.", "error: Pi 报告了错误"}, 4},
      {"stopped by the user", failed(Json::array(), "aborted", "   "),
       {"assistant: Hello from the stand-in.", "error: Pi 的回复被中止"}, 4},
      {"a finished reply is no failure", failed(Json::array({{{"type", "text"}, {"text", "Done"}}}), "stop", "ignored"),
       {"assistant: Hello from the stand-in.", "assistant: Done"}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PiStore s;
    stdfs::copy(stdfs::path(BRINVEL_SOURCE_DIR) / "tests/fixtures/pi/agent", s.dir / "pi", stdfs::copy_options::recursive);
    auto file = *pi_find_session_file(project, sid);
    ASSERT_TRUE(file);
    put(*file, brinvel::testing::read_text(*file) + c.planted + "\n");
    auto msgs = PiProvider().read_messages(sid, project);
    ASSERT_TRUE(msgs.ok());
    ASSERT_GE(msgs->size(), 2u);
    std::vector<std::string> tail;
    // The index is unsigned, so size() - 2 relies on the ASSERT_GE above. With fewer than two
    // messages it would wrap around.
    for (auto i = msgs->size() - 2; i < msgs->size(); ++i) tail.push_back((*msgs)[i].role + ": " + (*msgs)[i].content);
    EXPECT_EQ(tail, c.tail);
    EXPECT_EQ(*PiProvider().count_messages(sid, project), c.count);
    auto listed = PiProvider().list_sessions(project);
    ASSERT_TRUE(listed.ok() && listed->size() == 1u);
    EXPECT_EQ((*listed)[0].message_count, c.count);
    auto md = PiProvider().export_markdown(sid, project);
    ASSERT_TRUE(md.ok());
    // The error heading has to be there exactly when the case ends in an error entry, so the
    // finished reply also checks that it is absent.
    EXPECT_EQ(md->find("## Pi 的错误（") != std::string::npos, c.tail.back().starts_with("error: ")) << *md;
  }
}

// Going back to an earlier entry and writing on starts a branch in the same
// file: the conversation, its count, the listing's count and what a search
// finds are the branch Pi goes on with (the one that ends at the file's last
// entry); words only a branch left behind holds are found nowhere.
TEST(Pi, ABranchReadsAlongTheEntriesItLinks) {
  const std::string project = "/tmp/ro-pi/proj", sid = "01a281f6-e9dc-769e-b3b2-7ec6f30cc288";
  // One message entry with its link to a parent. 54bcc058 is the fixture's first answer and
  // 2801a133 its second, so the parent decides how much of the stored talk stays in the
  // conversation.
  auto entry = [](const char* id, Json parent, const char* role, const char* text) {
    return Json{{"type", "message"}, {"id", id}, {"parentId", parent}, {"timestamp", "2026-12-17T03:08:00.000Z"},
                {"message", {{"role", role}, {"content", Json::array({{{"type", "text"}, {"text", text}}})}}}}
        .dump();
  };
  // The expected texts follow from walking back from the last entry through its parents. In the
  // second case b2 leads to 2801a133 and on to all four stored messages, passing b1 by. In the
  // loop b2 leads to b1, and b1 leads back to b2, which has been visited, so the chain ends there
  // and reads b1, b2: "one", "two".
  struct Case {
    const char* what;
    std::vector<std::string> planted;
    std::vector<std::string> texts;
    std::vector<std::string> left;  // words of a branch left behind
  } cases[] = {
      {"a branch from the first answer",
       {entry("b1", "54bcc058", "user", "other second turn"), entry("b2", "b1", "assistant", "other answer")},
       {"first pi turn about heron", "Hello from the stand-in.", "other second turn", "other answer"},
       {"crane"}},
      {"back on the first branch after a second one",
       {entry("b1", "54bcc058", "user", "other second turn"), entry("b2", "2801a133", "user", "third turn")},
       {"first pi turn about heron", "Hello from the stand-in.", "second pi turn about crane", "Hello from the stand-in.",
        "third turn"},
       {"other second turn"}},
      {"a parent nobody wrote ends the branch", {entry("b1", "gone", "user", "orphan")}, {"orphan"},
       {"heron", "crane", "stand-in"}},
      {"a loop of parents ends", {entry("b1", "b2", "user", "one"), entry("b2", "b1", "assistant", "two")},
       {"one", "two"}, {"heron", "stand-in"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PiStore s;
    stdfs::copy(stdfs::path(BRINVEL_SOURCE_DIR) / "tests/fixtures/pi/agent", s.dir / "pi", stdfs::copy_options::recursive);
    auto file = *pi_find_session_file(project, sid);
    ASSERT_TRUE(file);
    std::string text = brinvel::testing::read_text(*file);
    for (const auto& l : c.planted) text += l + "\n";
    put(*file, text);
    auto msgs = PiProvider().read_messages(sid, project);
    ASSERT_TRUE(msgs.ok());
    std::vector<std::string> texts;
    for (const auto& m : *msgs) texts.push_back(m.content);
    EXPECT_EQ(texts, c.texts);
    EXPECT_EQ(*PiProvider().count_messages(sid, project), c.texts.size());
    auto listed = PiProvider().list_sessions(project);
    ASSERT_TRUE(listed.ok() && listed->size() == 1u);
    EXPECT_EQ((*listed)[0].message_count, c.texts.size());
    // ASSERT macros return without a value and cannot be used in a lambda that returns one. A
    // failed search is recorded with EXPECT and then counts as 0 hits.
    auto hits = [](const std::string& query) {
      auto found = PiProvider().search_sessions(query, 10);
      EXPECT_TRUE(found.ok()) << query;
      return found.ok() ? found->size() : 0u;
    };
    // At least one and not exactly one, because a text can occur twice, as the fixture's answer
    // does.
    for (const auto& t : c.texts) EXPECT_GE(hits(t), 1u) << t;
    for (const auto& t : c.left) EXPECT_EQ(hits(t), 0u) << t;
  }
}
