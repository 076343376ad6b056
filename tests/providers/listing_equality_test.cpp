// The listings read through the shared reader (small windows, several files
// at once) give what the line-by-line listing gave, on transcripts and
// rollouts shaped to reach every branch of the faster reading: a title past
// the first probe, a last record cut by the tail probe, records without
// times, CRLF, invalid UTF-8, truncated and empty files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../bench/providers_listing_reference.h"
#include "helpers.h"
#include "providers/claude_code/provider.h"
#include "providers/codex/provider.h"

namespace brinvel::providers {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::write_file;

std::string described(const std::vector<CliSession>& list) {
  std::string out;
  for (const auto& s : list) {
    out += s.id + " | " + s.provider_id + " | " + s.project_path + " | " + s.title.value_or("<none>") + " | " +
           s.created_at + " | " + s.updated_at + " | " + std::to_string(s.message_count) + " | " + s.file_path + "\n";
  }
  return out;
}

// Text is spliced in without JSON escaping, so raw bytes such as invalid UTF-8 reach the file
// unchanged. A quote or backslash in it would alter the record itself.
std::string claude_user(const std::string& text, const std::string& ts = "2026-01-01T00:00:00Z",
                        const std::string& cwd = "/home/dev/app") {
  return R"({"type":"user","cwd":")" + cwd + R"(","timestamp":")" + ts + R"(","message":{"role":"user","content":")" +
         text + R"("}})";
}

// The time is the last key, behind the text, so with a long text it sits far from the start of the
// record but close to the end of the line. An empty ts leaves the key out altogether. The record
// has no cwd, so a transcript's folder has to come from another record.
std::string claude_assistant(const std::string& text, const std::string& ts = "2026-01-01T00:00:05Z") {
  std::string line = R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":")" + text +
                     R"("}]})";
  if (!ts.empty()) line += R"(,"timestamp":")" + ts + "\"";
  return line + "}";
}

// The separator also follows the last line, so a joined file ends in a complete record. The
// truncated cases are put together by hand to end in the middle of one.
std::string joined(const std::vector<std::string>& lines, const std::string& sep = "\n") {
  std::string out;
  for (const auto& l : lines) out += l + sep;
  return out;
}

TEST(ListingEquality, ClaudeTranscriptsListAsBefore) {
  TempDir tmp;
  ScopedEnv env;
  env.set("CLAUDE_CONFIG_DIR", (tmp / "claude").string());
  auto folder = tmp / "claude/projects/-home-dev-app";
  // A progress record with this pad takes 986 bytes, newline included, so twelve of them put 11832
  // bytes before the first prompt in late_title.jsonl.
  const std::string pad(900, 'p');
  // As the untimed last record, this makes a backward search for a time cross more than 70000
  // bytes before it meets the earlier record that has one.
  const std::string big(70000, 'b');

  write_file(folder / "plain.jsonl", joined({claude_user("Fix the parser"), claude_assistant("ok")}));
  // Two records could supply the title here, the summary and the prompt after it; both listings
  // must settle on the same one.
  write_file(folder / "summary.jsonl",
             joined({R"({"type":"summary","summary":"A recorded summary"})", claude_user("later prompt"),
                     claude_assistant("done", "2026-02-02T10:00:00Z")}));
  // The first prompt comes only after the first probe of the head.
  std::vector<std::string> progress;
  for (int i = 0; i < 12; ++i)
    progress.push_back(R"({"type":"progress","cwd":"/home/dev/app","timestamp":"2026-01-03T00:00:00Z","pad":")" + pad +
                       "\"}");
  progress.push_back(claude_user("prompt after the probe", "2026-01-03T00:01:00Z"));
  write_file(folder / "late_title.jsonl", joined(progress));
  // The last record is longer than the tail probe and has the time.
  write_file(folder / "long_last.jsonl",
             joined({claude_user("q"), claude_assistant(std::string(6000, 'z'), "2026-03-03T03:03:03Z")}));
  // The last records carry no time: an earlier one, found by a larger window.
  write_file(folder / "untimed_tail.jsonl",
             joined({claude_user("q2"), claude_assistant("timed", "2026-04-04T04:04:04Z"), claude_assistant(big, "")}));
  // No time anywhere: file times stand in.
  write_file(folder / "no_times.jsonl",
             joined({R"({"type":"user","cwd":"/home/dev/app","message":{"role":"user","content":"untimed"}})"}));
  // The first two user records hold only command markup and the real question is the third, so a
  // difference in which records are skipped would show in the title.
  write_file(folder / "caveat.jsonl",
             joined({claude_user("<local-command-caveat>Caveat</local-command-caveat>"),
                     claude_user("<command-name>/clear</command-name>"), claude_user("real question")}));
  // Splitting at the line feed alone leaves a carriage return on the end of each line, which must
  // not change what is read.
  write_file(folder / "crlf.jsonl", joined({claude_user("windows line"), claude_assistant("ok")}, "\r\n"));
  write_file(folder / "bad_utf8.jsonl", joined({claude_user("caf\xC3\x28 \xFF bytes"), claude_assistant("ok")}));
  // The last record breaks off inside a key and has no newline, so it cannot be parsed; the
  // complete first line still has to yield the session.
  write_file(folder / "truncated.jsonl", claude_user("cut short") + "\n" + R"({"type":"assistant","timest)");
  // This file and the next two stay out of the listing: one has no records, one has no cwd, and
  // one has neither a cwd nor a user prompt.
  write_file(folder / "empty.jsonl", "");
  write_file(folder / "no_cwd.jsonl", joined({R"({"type":"user","message":{"role":"user","content":"hi"}})"}));
  write_file(folder / "no_user.jsonl", joined({claude_assistant("alone")}));
  write_file(tmp / "claude/projects/-other/other.jsonl",
             joined({claude_user("another project", "2026-05-05T05:05:05Z", "/home/dev/other")}));
  // A directory with a transcript's extension: matching on the name alone would take it for a
  // session file.
  std::filesystem::create_directories(folder / "folder.jsonl");

  // The eleven sessions expected below are ten from the first folder and the one from -other.
  auto before = reference::claude_list_all_sessions();
  auto after = ClaudeCodeProvider().list_all_sessions();
  ASSERT_TRUE(before.ok());
  ASSERT_TRUE(after.ok());
  // Not two empty lists: every conversation with a folder and a prompt is there.
  EXPECT_EQ(before->size(), 11u);
  EXPECT_EQ(described(*after), described(*before));
}

std::string codex_meta(const std::string& id, const std::string& cwd) {
  return R"({"timestamp":"2026-01-01T00:00:00Z","type":"session_meta","payload":{"id":")" + id + R"(","cwd":")" + cwd +
         R"("}})";
}

std::string codex_msg(const std::string& role, const std::string& text, const std::string& ts = "2026-01-01T00:00:01Z") {
  return R"({"timestamp":")" + ts + R"(","type":"response_item","payload":{"type":"message","role":")" + role +
         R"(","content":[{"type":"input_text","text":")" + text + R"("}]}})";
}

TEST(ListingEquality, CodexRolloutsListAsBefore) {
  TempDir tmp;
  ScopedEnv env;
  env.set("CODEX_HOME", (tmp / "codex").string());
  auto day = tmp / "codex/sessions/2026/01/01";
  // For plain this gives rollout-2026-01-01T00-00-00-plain.jsonl, so the id stands in the file
  // name as well as in session_meta.
  auto rollout = [&](const std::string& id) { return day / ("rollout-2026-01-01T00-00-00-" + id + ".jsonl"); };

  write_file(rollout("plain"), joined({codex_meta("plain", "/w"), codex_msg("user", "Fix the parser"),
                                       codex_msg("assistant", "ok", "2026-01-02T00:00:00Z")}));
  write_file(rollout("summary"),
             joined({codex_meta("summary", "/w"), codex_msg("user", "first prompt"),
                     R"({"timestamp":"2026-01-01T00:00:02Z","type":"turn_context","payload":{"summary":"Named turn"}})",
                     codex_msg("developer", "\"user\" rules"), codex_msg("assistant", "ok")}));
  // The prompt comes from an event_msg instead of a response_item, and its \n is a JSON escape
  // that becomes a line break on parsing. The cwd has a trailing slash, and the last record's time
  // is unreadable.
  write_file(rollout("event"),
             joined({codex_meta("event", "/w/"),
                     R"({"timestamp":"2026-01-01T00:00:01Z","type":"event_msg","payload":{"type":"user_message","message":"From an event\nsecond line"}})",
                     codex_msg("assistant", "ok", "not a time")}));
  write_file(rollout("crlf"), joined({codex_meta("crlf", "/w"), codex_msg("user", "windows"), codex_msg("assistant", "a")},
                                     "\r\n"));
  write_file(rollout("bad"), joined({codex_meta("bad", "/w"), codex_msg("user", "caf\xC3\x28 \xFF")}));
  write_file(rollout("cut"), codex_meta("cut", "/w") + "\n" + codex_msg("user", "cut") + "\n" + R"({"timestamp":"2026-09)");
  // Neither this rollout nor the empty one has a session_meta record, yet both belong to the ten
  // sessions expected from the unfiltered listing.
  write_file(rollout("nometa"), joined({codex_msg("user", "orphan")}));
  write_file(rollout("empty"), "");
  // The session_meta record lies past the first blocks, so the second pass
  // starts over from the file rather than from the buffer.
  std::vector<std::string> lines;
  // Each of these lines is 352 bytes with its newline, so 1056000 bytes come before session_meta.
  for (int i = 0; i < 3000; ++i) lines.push_back(codex_msg("assistant", std::string(200, 'x')));
  lines.push_back(codex_meta("late-meta", "/w"));
  lines.push_back(codex_msg("user", "asked late", "2026-06-06T06:06:06Z"));
  write_file(rollout("late-meta"), joined(lines));
  // Another day folder and another cwd: it counts in the full listing and drops out of the one for
  // a project.
  write_file(tmp / "codex/sessions/2026/01/02/rollout-2026-01-02T00-00-00-elsewhere.jsonl",
             joined({codex_meta("elsewhere", "/other"), codex_msg("user", "other")}));

  auto before = reference::codex_list_sessions(std::nullopt, false);
  auto after = list_codex_sessions(std::nullopt, false);
  ASSERT_TRUE(before.ok());
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(before->size(), 10u);
  EXPECT_EQ(described(*after), described(*before));

  // Asking for /W finds the sessions stored under /w and also event, stored as /w/, so neither
  // case nor the trailing slash matters. That makes seven of the ten: elsewhere has another cwd,
  // and nometa and empty have none.
  auto project_before = reference::codex_list_sessions(std::string("/W"), true);
  auto project_after = list_codex_sessions(std::string("/W"), true);
  ASSERT_TRUE(project_before.ok());
  ASSERT_TRUE(project_after.ok());
  EXPECT_EQ(project_before->size(), 7u);
  EXPECT_EQ(described(*project_after), described(*project_before));

  auto all_before = reference::codex_list_all_sessions();
  auto all_after = CodexProvider().list_all_sessions();
  ASSERT_TRUE(all_before.ok());
  ASSERT_TRUE(all_after.ok());
  EXPECT_EQ(described(*all_after), described(*all_before));
}

}  // namespace
}  // namespace brinvel::providers
