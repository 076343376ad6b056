// Full-text search, session summary and file changes.
#include "fixture.h"

#include <algorithm>

#include "base/text.h"
#include "sessions/analysis.h"

namespace brinvel::sessions_test {
namespace {

using namespace sessions;

// One tool call as it stands in an assistant message's content array.
Json tool(const std::string& name, Json input) {
  return Json{{"type", "tool_use"}, {"name", name}, {"input", std::move(input)}};
}

TEST(Search, CaseSnippetsAndWhatCountsAsText) {
  World w;
  // Longer than the 60 bytes a snippet keeps on each side, so both ends of the second hit are cut.
  std::string pad(80, '.');
  w.transcript("/p", "s",
               {user("u1", std::nullopt, "t", "Find the NEEDLE here"),
                assistant("a1", "u1", "t", pad + "needle" + pad),
                rec("assistant", "a2", std::string("a1"), "t", Json::array({tool("Bash", {{"command", "grep needle"}})})),
                rec("user", "r1", std::string("a2"), "t",
                    Json::array({Json{{"type", "tool_result"}, {"content", "line\nwith needle\r\n"}}})),
                Json{{"type", "summary"}, {"summary", "needle in a summary"}}});
  auto hits = search_transcripts(w.projects, "Needle", 50);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ((*hits)[0].snippet, "Find the NEEDLE here");
  EXPECT_EQ((*hits)[0].role, "human");
  EXPECT_EQ((*hits)[0].line_number, 1u);
  EXPECT_EQ((*hits)[0].project, providers::claude::encode_claude_project_dir("/p"));
  EXPECT_EQ((*hits)[1].snippet, "..." + std::string(60, '.') + "needle" + std::string(60, '.') + "...");
  // The tool call's input matched the line but is not text; the tool result is the user's.
  EXPECT_EQ((*hits)[2].role, "human");
  EXPECT_EQ((*hits)[2].line_number, 4u);
  // Line breaks become spaces so that a snippet stays on one line; the closing \r\n gives one
  // space, not two.
  EXPECT_EQ((*hits)[2].snippet, "line with needle ");
  EXPECT_EQ(search_transcripts(w.projects, "needle", 1)->size(), 1u);
  // A limit of 0 acts as 1, and a store that does not exist gives an empty list instead of an
  // error.
  EXPECT_EQ(search_transcripts(w.projects, "needle", 0)->size(), 1u);
  EXPECT_TRUE(search_transcripts(w.dir / "nothing", "x", 5)->empty());
}

TEST(Search, LinesAcrossBlocksKeepTheirNumbers) {
  World w;
  // A line longer than the read block, then hits in mixed case further down.
  std::vector<Json> records{user("big", std::nullopt, "t", std::string(3 << 20, 'q') + " TAIL")};
  for (int i = 0; i < 3000; ++i) records.push_back(user("u" + std::to_string(i), std::nullopt, "t", "Line ÄBC " + std::to_string(i)));
  w.transcript("/p", "s", records);
  auto tail = search_transcripts(w.projects, "tail", 10);
  ASSERT_EQ(tail->size(), 1u);
  EXPECT_EQ((*tail)[0].line_number, 1u);
  // The lower-case ä must find the Ä in the file, so folding case has to go beyond ASCII.
  auto last = search_transcripts(w.projects, "line äbc 2999", 10);
  ASSERT_EQ(last->size(), 1u);
  EXPECT_EQ((*last)[0].line_number, 3001u);
  // The long first line does not contain the word, which leaves the 3000 short ones.
  EXPECT_EQ(search_transcripts(w.projects, "LINE", 100000)->size(), 3000u);
}

TEST(Search, SnippetCutsAtWholeCharacters) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "中";
  text += "hit";
  for (int i = 0; i < 40; ++i) text += "文";
  // Filled beforehand to show that the snippet replaces the string's old content and does not
  // append to it.
  std::string s = "left from an earlier hit";
  // The position and length are in bytes: forty characters of three bytes each put the hit at 120,
  // and "hit" is 3 long.
  search_snippet(s, text, 120, 3);
  EXPECT_TRUE(text::is_valid_utf8(s));
  // The cut starts at 120 - 60 = 60 and runs 60 + 3 + 60 = 123 bytes to 183. Each side thus keeps
  // 20 whole characters, and both get the dots because text is left out there.
  EXPECT_EQ(s, "..." + std::string(text.substr(60, 63 + 60)) + "...");
}

TEST(Search, GeneratedCorpusFindsEveryPlantedWord) {
  World w;
  // 30 sessions in 3 projects; every seventh message carries a planted word.
  int planted = 0;
  for (int p = 0; p < 3; ++p) {
    for (int s = 0; s < 10; ++s) {
      std::vector<Json> records;
      for (int m = 0; m < 20; ++m) {
        // Numbers the messages 0 to 599 across projects and sessions. Every multiple of 7 carries
        // the word, 86 in all, and `planted` counts them as they are written.
        bool plant = (p * 200 + s * 20 + m) % 7 == 0;
        planted += plant;
        auto text = "message " + std::to_string(m) + (plant ? " zebra-" + std::to_string(p) : " filler");
        records.push_back(m % 2 ? assistant("x" + std::to_string(m), std::nullopt, "t", text)
                                : user("x" + std::to_string(m), std::nullopt, "t", text));
      }
      w.transcript("/proj/" + std::to_string(p), "s" + std::to_string(s), records);
    }
  }
  EXPECT_EQ(search_transcripts(w.projects, "ZEBRA", 10000)->size(), static_cast<size_t>(planted));
  // More hits exist than the limit, so the result must stop at exactly ten.
  EXPECT_EQ(search_transcripts(w.projects, "zebra", 10)->size(), 10u);
  EXPECT_TRUE(search_transcripts(w.projects, "okapi", 10)->empty());
}

TEST(Search, ExaminesLinesByTheirBytesAndJudgesTheMessageText) {
  World w;
  // Lines written by hand: escapes, metadata, tool input, thinking and malformed lines.
  std::string body =
      std::string(R"({"type":"user","gitBranch":"main","cwd":"/srv/main","message":{"content":"Say \"hi\" at the caf\u00e9"}})") + "\n" +
      R"({"type":"assistant","gitBranch":"main","message":{"content":[{"type":"thinking","thinking":"main plan"},{"type":"tool_use","name":"Bash","input":{"command":"git main"}}]}})" + "\n" +
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"ÉTÉ chaud"},{"type":"tool_use","name":"Grep"}]}})" + "\n" +
      R"({"type":"user","message":{"content":"broken main line)" + "\n" +
      R"(not json but main and été)" + "\n" +
      R"({"type":"user","message":{"content":[{"type":"tool_result","content":"tool said main"}]}})" + "\n";
  auto folder = w.folder("/p");
  // Written as raw text because the escapes and the broken lines must reach the file byte for
  // byte; building the records through the JSON library would not keep them so.
  testing::write_text(folder / "s.jsonl", body);
  struct Case {
    std::string query;
    std::vector<std::pair<std::uint64_t, std::string>> hits;  // line, snippet
  };
  const std::vector<Case> cases = {
      // The bytes hold \"hi\", not "hi": such a line is not examined.
      {"say \"hi\"", {}},
      {"say \\\"hi", {}},
      // Likewise \u00e9 is not "é" in the line's bytes.
      {"café", {}},
      {"say", {{1, "Say \"hi\" at the café"}}},
      // Metadata, thinking and tool input are no message text; a tool result is.
      {"main", {{6, "tool said main"}}},
      {"été", {{3, "ÉTÉ chaud\n[使用工具: Grep]"}}},
      // Text the reader adds around a tool call is not in the line's bytes.
      {"[使用工具: bash]", {}},
      {"chaud\n[", {}},
      {"broken", {}},
  };
  for (const auto& c : cases) {
    auto hits = search_transcripts(w.projects, c.query, 50);
    ASSERT_TRUE(hits.ok()) << c.query;
    std::vector<std::pair<std::uint64_t, std::string>> got;
    for (const auto& h : *hits) got.emplace_back(h.line_number, h.snippet);
    // The table spells the text as the reader produces it, with line breaks; the copy turns them
    // into spaces, which is how a snippet shows them.
    auto expected = c.hits;
    for (auto& [n, snippet] : expected)
      for (auto& ch : snippet)
        if (ch == '\n') ch = ' ';
    EXPECT_EQ(got, expected) << c.query;
  }
}

TEST(Search, ManyFilesKeepFolderAndNameOrderAtEveryLimit) {
  World w;
  // 40 sessions in 4 projects, each with hits on some lines.
  for (int p = 0; p < 4; ++p)
    for (int s = 0; s < 10; ++s) {
      // Session s gets a hit on every (s + 2)th message, starting with message 0: six hits for s =
      // 0 and two for s = 9. Every session therefore has at least one, and the hits of a project
      // add up to 28.
      std::vector<Json> records;
      for (int m = 0; m < 12; ++m)
        records.push_back(user("u" + std::to_string(m), std::nullopt, "t",
                               (m % (s + 2) == 0 ? "Kiwi " : "plain ") + std::to_string(p * 1000 + s * 100 + m)));
      w.transcript("/proj/" + std::to_string(p), "s" + std::to_string(s), records);
    }
  // The limit is far above the 112 hits planted, so this is the complete list that the limited
  // searches are measured against.
  auto all = search_transcripts(w.projects, "kiwi", 100000);
  ASSERT_TRUE(all.ok());
  // Folders and files by name, whatever order the file system lists them
  // in, so another folder of the same files (a host's kept copies) answers
  // the same hits under a limit.
  std::vector<stdfs::path> files;
  for (const auto& folder : stdfs::directory_iterator(w.projects))
    for (const auto& file : stdfs::directory_iterator(folder.path())) files.push_back(file.path());
  // Sorting whole paths orders by folder first and by file name within it, independent of the
  // order in which the directory iterator returns them.
  std::sort(files.begin(), files.end());
  std::vector<std::string> walk;
  for (const auto& file : files) walk.push_back(file.stem().string() + "@" + file.parent_path().filename().string());
  // Runs of hits from one session collapse into one entry. Were the hits of two sessions mixed, a
  // key would appear twice and the comparison below would fail.
  std::vector<std::string> order;
  for (const auto& h : *all) {
    auto key = h.session_id + "@" + h.project;
    if (order.empty() || order.back() != key) order.push_back(key);
  }
  std::vector<std::string> walk_with_hits;
  for (const auto& k : walk)
    if (std::find(order.begin(), order.end(), k) != order.end()) walk_with_hits.push_back(k);
  EXPECT_EQ(order, walk_with_hits);
  // A limited search must return the head of the full list, not just any hits of that number. 37
  // ends inside the second project, as the first holds 28.
  for (std::uint64_t limit : {0u, 1u, 5u, 37u}) {
    auto some = search_transcripts(w.projects, "KIWI", limit);
    // The size is asserted before the loop, which indexes the full list by the same positions.
    ASSERT_EQ(some->size(), std::max<std::uint64_t>(limit, 1));
    for (size_t i = 0; i < some->size(); ++i) {
      EXPECT_EQ((*some)[i].snippet, (*all)[i].snippet);
      EXPECT_EQ((*some)[i].line_number, (*all)[i].line_number);
    }
  }
}

TEST(Search, ReplyTextEqualsTheListsEncoding) {
  World w;
  // Quotes, control characters, non-ASCII text and a folder name that is no UTF-8.
  w.transcript("/p", "s1",
               {user("u1", std::nullopt, "t", "Kiwi \"quoted\" \\ back\tslash\x01 and caf\u00e9 中文"),
                assistant("a1", "u1", "t", std::string(70, 'x') + "kiwi\r\n" + std::string(70, 'y'))});
  // The byte \xff can never be part of valid UTF-8, and the folder's name is reported with each
  // hit, so it has to get through the JSON encoding.
  auto odd = w.projects / "bad\xff-folder";
  stdfs::create_directories(odd);
  testing::write_text(odd / "s2.jsonl", user("u2", std::nullopt, "t", "a KIWI in an odd folder").dump() + "\n");
  for (std::string query : {"kiwi", "KIWI", "café", "absent"}) {
    for (std::uint64_t limit : {0u, 1u, 50u}) {
      auto list = search_transcripts(w.projects, query, limit);
      auto text = search_transcripts_json(w.projects, query, limit);
      ASSERT_TRUE(list.ok() && text.ok()) << query;
      // With its default handler the JSON library throws on invalid UTF-8; `replace` puts U+FFFD
      // in its place. The direct writer must agree with this byte for byte, also for the empty
      // list.
      EXPECT_EQ(*text, Json(*list).dump(-1, ' ', false, Json::error_handler_t::replace)) << query << " " << limit;
    }
  }
  EXPECT_EQ(search_transcripts(w.projects, "kiwi", 50)->size(), 3u);
  EXPECT_EQ(*search_transcripts_json(w.dir / "nothing", "kiwi", 50), "[]");
}

// The reply written as the hits are found is the gathered reply, at every
// limit; a reader that goes away ends the search early.
TEST(Search, WrittenReplyEqualsTheGatheredReplyAndStopsWhenTheReaderGoes) {
  World w;
  // 24 sessions in 3 projects, long hits on most lines (well over one 64 KiB write).
  for (int p = 0; p < 3; ++p)
    for (int s = 0; s < 8; ++s) {
      std::vector<Json> records;
      // Four of five messages carry the word: 128 in a session and 3072 over the 24 sessions. The
      // remaining 32 of each session answer the query "plain".
      for (int m = 0; m < 160; ++m)
        records.push_back(user("u" + std::to_string(m), std::nullopt, "t",
                               std::string(m % 5 ? "Kiwi \"é\" " : "plain ") + std::string(100, 'k') +
                                   std::to_string(p * 1000 + s * 100 + m)));
      w.transcript("/proj/" + std::to_string(p), "s" + std::to_string(s), records);
    }
  struct Case {
    std::string query;
    std::uint64_t limit;
  };
  const std::vector<Case> cases = {{"kiwi", 0}, {"kiwi", 1}, {"KIWI", 37}, {"kiwi", 100000}, {"plain", 100000},
                                   {"absent", 100000}, {"\"é\"", 500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " " + std::to_string(c.limit));
    auto whole = search_transcripts_json(w.projects, c.query, c.limit);
    ASSERT_TRUE(whole.ok());
    std::vector<std::string> pieces;
    // Each piece is copied, since the callback receives only a view. Returning true asks for more.
    auto s = write_transcript_search_json(w.projects, c.query, c.limit, [&](std::string_view p) {
      pieces.emplace_back(p);
      return true;
    });
    ASSERT_TRUE(s.ok());
    std::string joined;
    for (const auto& p : pieces) {
      // An empty piece would add nothing to the joined text, so the comparison below could not
      // notice it; it is ruled out here.
      EXPECT_FALSE(p.empty());
      joined += p;
    }
    EXPECT_EQ(joined, *whole);
  }
  // Every hit is far more than one write: the first write comes before the
  // last hit, and a reader gone after it gets nothing more.
  auto all = search_transcripts_json(w.projects, "kiwi", 100000);
  // Makes sure that the reply needs more than two writes of 64 KiB. Without that, the stop after
  // the second write would prove nothing.
  ASSERT_GT(all->size(), 3u * 64 * 1024);
  int writes = 0;
  // Returns true for the first write and false for the second, so exactly two calls may happen. A
  // reader that leaves is an ordinary end of the search: the status stays ok.
  auto s = write_transcript_search_json(w.projects, "kiwi", 100000, [&](std::string_view) { return ++writes < 2; });
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(writes, 2);
  // A missing store is the empty list, written whole.
  std::string none;
  ASSERT_TRUE(write_transcript_search_json(w.dir / "nothing", "kiwi", 50, [&](std::string_view p) {
                none += p;
                return true;
              }).ok());
  EXPECT_EQ(none, "[]");
}

TEST(Summary, CountsPathsCommandsAndTopics) {
  World w;
  std::vector<Json> records;
  // One character over what a topic may hold. It is cut to 117 plus three dots, 120 in all, and
  // the second line of the message is dropped.
  std::string long_line(121, 'L');
  records.push_back(user("u0", std::nullopt, "2025-01-01T00:00:00Z", long_line + "\nsecond line"));
  std::vector<Json> tools = {tool("Write", {{"file_path", "/a.txt"}, {"content", "v1"}}),
                             tool("Edit", {{"file_path", "/a.txt"}, {"old_string", "v1"}, {"new_string", "v2"}}),
                             tool("edit", {{"file_path", "/b.txt"}, {"old_string", "x"}}),
                             tool("Edit", {{"file_path", "/b.txt"}, {"old_string", "y"}, {"new_string", "z"}}),
                             tool("Bash", {{"command", std::string(250, 'c')}}),
                             tool("Read", {{"file_path", "/c.txt"}})};
  // Together with the six calls above this makes 31 tool calls, 26 of them commands. The padding
  // around each command must be trimmed.
  for (int i = 0; i < 25; ++i) tools.push_back(tool("bash", {{"command", "  cmd " + std::to_string(i) + " "}}));
  records.push_back(rec("assistant", "a0", std::string("u0"), "2025-01-01T00:00:01Z", tools));
  for (int i = 1; i <= 11; ++i) records.push_back(user("u" + std::to_string(i), std::nullopt, "t", "topic " + std::to_string(i)));
  Json last = assistant("z", std::nullopt, "", "end");
  // The last record has no time at all, so last_message_at must be empty; the time of an earlier
  // message must not stand in for it.
  last.erase("timestamp");
  records.push_back(last);
  auto path = w.transcript("/p", "s", records);
  auto s = build_session_summary(path);
  ASSERT_TRUE(s.ok());
  // /a.txt is written and then edited, and counts as created only. /b.txt is only edited, once
  // under the lower-case tool name, and counts as modified. /c.txt is only read and appears in
  // neither list.
  EXPECT_EQ(s->files_created, std::vector<std::string>{"/a.txt"});
  EXPECT_EQ(s->files_modified, std::vector<std::string>{"/b.txt"});
  ASSERT_EQ(s->commands_executed.size(), 20u);
  // Only the latest 20 of the 26 commands are kept. The six oldest, the long one and "cmd 0" to
  // "cmd 4", fall out.
  EXPECT_EQ(s->commands_executed.front(), "cmd 5");
  // There are twelve user messages but at most ten topics, taken from the start of the session.
  EXPECT_EQ(s->key_topics.size(), 10u);
  EXPECT_EQ(s->key_topics[0], std::string(117, 'L') + "...");
  EXPECT_EQ(s->human_messages, 12u);
  EXPECT_EQ(s->assistant_messages, 2u);
  EXPECT_EQ(s->total_messages, 14u);
  EXPECT_EQ(s->tool_use_count, 31u);
  EXPECT_EQ(s->first_message_at, "2025-01-01T00:00:00Z");
  EXPECT_EQ(s->last_message_at, std::nullopt);

  auto changes = file_changes_of(path);
  ASSERT_TRUE(changes.ok());
  ASSERT_EQ(changes->files.size(), 2u);
  // Files come in the order in which they were first touched, and writes and edits are kept apart
  // for each of them.
  EXPECT_EQ(changes->files[0].file_path, "/a.txt");
  EXPECT_EQ(changes->files[0].writes.size(), 1u);
  EXPECT_EQ(changes->files[0].edits.size(), 1u);
  // The first edit of /b.txt names no new string; it is kept as an edit with an empty one.
  EXPECT_EQ(changes->files[1].edits[0].new_string, "");
  EXPECT_EQ(changes->total_edits, 3u);
  EXPECT_EQ(changes->total_writes, 1u);

  // A transcript without records is no error: it gives zero counts and no times.
  auto empty = build_session_summary(w.transcript("/p", "e", {}));
  EXPECT_EQ(empty->total_messages, 0u);
  EXPECT_EQ(empty->first_message_at, std::nullopt);
}

TEST(Summary, AnalysesTheNewestTranscriptOfTheChain) {
  World w;
  // A holds no tool call, so any file reported below can only come from B, which /clear started 20
  // seconds after A's message.
  w.transcript("/p", "A", {user("a", std::nullopt, "2025-06-01T10:00:00Z", "old")}, 1000);
  w.transcript("/p", "B",
               {clear_command("b", "2025-06-01T10:00:20Z"),
                rec("assistant", "c", std::string("b"), "2025-06-01T10:00:21Z",
                    Json::array({tool("Write", {{"file_path", "/new"}, {"content", ""}})}))},
               2000);
  // Asked for by A's id, yet the summary and the file changes are those of B, the end of the
  // chain.
  auto s = generate_session_summary(w.db, "/p", "A");
  ASSERT_TRUE(s.ok()) << s.error().text().shown(words_for_test());
  EXPECT_EQ(s->files_created, std::vector<std::string>{"/new"});
  auto c = get_session_file_changes(w.db, "/p", "A");
  ASSERT_TRUE(c.ok());
  // A write with empty content still counts as a write.
  EXPECT_EQ(c->total_writes, 1u);
}

}  // namespace
}  // namespace brinvel::sessions_test
