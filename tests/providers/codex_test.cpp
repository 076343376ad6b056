#include <gtest/gtest.h>

#include <fstream>

#include "base/time_text.h"
#include "helpers.h"
#include "providers/codex/provider.h"
#include "providers/utils.h"

using namespace brinvel;
using namespace brinvel::providers;
using brinvel::test::ScopedEnv;
using brinvel::test::TempDir;

namespace {

const std::string kId = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

// Compact JSON lines, as Codex writes them (the listing matches raw substrings).
std::string meta(const std::string& id, const std::string& cwd) {
  return Json{{"timestamp", "2026-01-31T09:05:07.000Z"},
              {"type", "session_meta"},
              {"payload", {{"id", id}, {"cwd", cwd}, {"timestamp", "2026-01-31T09:05:07Z"}, {"model_provider", " openai "}}}}
             .dump();
}
std::string codex_msg(const std::string& role, const std::string& text,
                      const std::string& ts = "2026-01-31T09:05:08.123Z") {
  return Json{{"timestamp", ts},
              {"type", "response_item"},
              {"payload", {{"type", "message"}, {"role", role}, {"content", Json::array({{{"type", role == "assistant" ? "output_text" : "input_text"}, {"text", text}}})}}}}
      .dump();
}
std::string summary(const std::string& s) {
  return Json{{"timestamp", "2026-01-31T09:05:09Z"}, {"type", "turn_context"}, {"payload", {{"summary", s}}}}.dump();
}
std::string token_count(int in, int out) {
  return Json{{"type", "event_msg"}, {"payload", {{"type", "token_count"}, {"input_tokens", in}, {"output_tokens", out}}}}.dump();
}

struct CodexHome {
  TempDir dir;
  ScopedEnv env;
  CodexHome() { env.set("CODEX_HOME", dir.path().string()); }
  std::filesystem::path sessions() const { return dir / "sessions"; }
  std::filesystem::path add(const std::string& rel, const std::vector<std::string>& lines) {
    std::string content;
    for (auto& l : lines) content += l + "\n";
    auto p = sessions() / rel;
    test::write_file(p, content);
    return p;
  }
};

}  // namespace

TEST(CodexRollout, IdsFromFileNames) {
  EXPECT_EQ(codex_id_from_rollout_name("rollout-2026-01-31T09-05-07-" + kId), kId);
  EXPECT_EQ(codex_id_from_rollout_name("rollout-short"), "rollout-short");
  EXPECT_EQ(codex_id_from_rollout_name("plain-name"), "plain-name");
  EXPECT_TRUE(rollout_name_matches("rollout-2026-01-31T09-05-07-" + kId, kId));
  EXPECT_TRUE(rollout_name_matches(kId, kId));
  EXPECT_FALSE(rollout_name_matches("rollout-x" + kId, kId));
  EXPECT_FALSE(rollout_name_matches("anything", ""));
  auto m = parse_codex_session_meta(meta("abc", "/w"));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->model_provider, "openai");
  EXPECT_FALSE(parse_codex_session_meta(codex_msg("user", "x")).has_value());
  EXPECT_FALSE(parse_codex_session_meta("{not json").has_value());
}

TEST(CodexRollout, FindingAFileByNameOrByMeta) {
  CodexHome h;
  // Name carries the id, meta names another: not taken by name.
  h.add("2026/01/31/rollout-2026-01-31T09-05-07-" + kId + ".jsonl", {meta("someone-else", "/w")});
  EXPECT_EQ(find_codex_rollout_path(kId).value(), std::nullopt);
  // A file whose name does not carry the id but whose meta does: second pass.
  auto by_meta = h.add("2026/02/01/renamed.jsonl", {meta(kId, "/w")});
  EXPECT_EQ(find_codex_rollout_path(kId).value(), by_meta);
  // A file named after the id with an unreadable meta: first pass.
  auto by_name = h.add("2026/02/02/rollout-2026-02-02T10-00-00-feed.jsonl", {"garbage"});
  EXPECT_EQ(find_codex_rollout_path("feed").value(), by_name);
}

// The session's record is read from a window at the file's head when it
// lies there whole, and from the whole file otherwise: wherever its line
// ends, the same record is found.
TEST(CodexRollout, SessionMetaIsReadWhereverItsLineEnds) {
  const std::string big_meta = Json{{"type", "session_meta"},
                                    {"payload", {{"id", "long"}, {"cwd", "/w"}, {"instructions", std::string(100000, 'i')}}}}
                                   .dump();
  // A record whose line ends just past the head window.
  const std::string cut_meta =
      Json{{"type", "session_meta"}, {"payload", {{"id", "cut"}, {"instructions", std::string(65520, 'c')}}}}.dump();
  const std::string filler = codex_msg("user", std::string(70000, 'f'));
  struct Case {
    const char* name;
    std::string content;
    std::string want;  // the id, or "" when there is no record
  };
  const std::vector<Case> cases = {
      {"first line", meta("a", "/w") + "\n" + codex_msg("user", "hi") + "\n", "a"},
      {"only line, no line feed", meta("b", "/w"), "b"},
      {"line ends in CR LF", meta("c", "/w") + "\r\n", "c"},
      {"longer than the window", big_meta + "\n" + codex_msg("user", "hi") + "\n", "long"},
      {"cut by the window", cut_meta + "\n" + codex_msg("user", "hi") + "\n", "cut"},
      {"after the window", filler + "\n" + meta("d", "/w") + "\n", "d"},
      {"after a text that names it", codex_msg("user", "the session_meta record") + "\n" + meta("e", "/w") + "\n", "e"},
      {"none", codex_msg("user", "hi") + "\n", ""},
      {"none in a long file", filler + "\n" + filler + "\n", ""},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto f = dir / "rollout.jsonl";
    test::write_file(f, c.content);
    auto m = read_codex_session_meta(f);
    ASSERT_EQ(m.ok(), !c.want.empty());
    if (m.ok()) {
      EXPECT_EQ(m.value().id, c.want);
    }
  }
}

TEST(CodexRollout, SessionStateTellsUnknownWhenTheWalkWasCut) {
  CodexHome h;
  CodexProvider p;
  EXPECT_EQ(p.session_state("x", "").value(), SessionState::Unknown);  // no sessions directory
  h.add("a/rollout-2026-01-31T09-05-07-" + kId + ".jsonl", {meta(kId, "/w")});
  EXPECT_EQ(p.session_state("", "").value(), SessionState::Missing);
  EXPECT_EQ(p.session_state(kId, "").value(), SessionState::Found);
  EXPECT_EQ(p.session_state("nope", "").value(), SessionState::Missing);
  h.add("1/2/3/4/5/6/7/deep.jsonl", {meta("deep", "/w")});
  EXPECT_EQ(p.session_state("nope", "").value(), SessionState::Unknown);
  EXPECT_EQ(p.session_state("deep", "").value(), SessionState::Unknown);
  EXPECT_FALSE(p.session_exists("deep", "").value());
}

TEST(CodexRollout, ListingFiltersByProjectCountsAndTimes) {
  CodexHome h;
  CodexProvider p;
  for (int i = 0; i < 31; ++i) {
    char ts[32];
    std::snprintf(ts, sizeof ts, "2026-01-%02dT10:00:00Z", i + 1);
    auto f = h.add("p/s" + std::to_string(i) + ".jsonl",
                   {meta("id" + std::to_string(i), "/Work/App/"), codex_msg("user", "hello", ts)});
    std::filesystem::last_write_time(f, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 4000));
  }
  auto f = h.add(
      "q/other.jsonl",
      {meta("other", "/elsewhere"), codex_msg("user", "q"),
       R"({"type":"response_item","payload":{"type":"message","role":"developer","content":[{"type":"input_text","text":"\"user\""}]}})",
       codex_msg("assistant", "a", "not a time")});
  auto noproj = h.add("q/noproj.jsonl", {codex_msg("user", "orphan")});
  std::filesystem::last_write_time(f, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 400));
  std::filesystem::last_write_time(noproj, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 400));
  auto listed = p.list_sessions("/work/app").value();
  ASSERT_EQ(listed.size(), 30u);
  for (auto& s : listed) EXPECT_EQ(s.project_path, "/Work/App/");
  EXPECT_TRUE(std::none_of(listed.begin(), listed.end(), [](auto& s) { return s.id == "id0"; }));

  auto all = p.list_all_sessions().value();
  ASSERT_EQ(all.size(), 32u);  // the rollout without a project is left out
  auto other = std::find_if(all.begin(), all.end(), [](auto& s) { return s.id == "other"; });
  ASSERT_NE(other, all.end());
  EXPECT_EQ(other->message_count, 2u);  // the developer line is not counted
  // The last timestamp is not RFC 3339: the modification time (400 days ago) shows.
  EXPECT_EQ(other->updated_at, time_text::local(*file_modified_time(f)));
  EXPECT_EQ(other->title, "q");
  // Dated by the session's own record, whatever the file's times.
  EXPECT_EQ(other->created_at, time_text::local(*parse_rfc3339("2026-01-31T09:05:07Z")));
  EXPECT_EQ(p.detect_latest_session("/work/app").value().has_value(), true);
  EXPECT_EQ(p.detect_latest_session("/nowhere").value(), std::nullopt);
}

// The one dating of a rollout, this machine's and a host's listings alike.
TEST(CodexRollout, CreatedAtIsTheRecordedTimeElseTheFiles) {
  const std::time_t file_time = 1734190000;
  const struct {
    const char* recorded;
    std::optional<std::time_t> file_time;
    std::string want;
  } cases[] = {
      {"2026-01-31T09:05:07Z", file_time, time_text::local(1769850307)},
      {"2026-01-31T09:05:07.738+00:00", std::nullopt, time_text::local(1769850307)},
      {"", file_time, time_text::local(file_time)},
      {"not a time", file_time, time_text::local(file_time)},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(codex_created_at(c.recorded, c.file_time), c.want) << c.recorded;
}

TEST(CodexRollout, UpdatedAtTakesALaterTimestampFromTheFile) {
  CodexHome h;
  auto f = h.add("x.jsonl", {meta("x", "/w"), codex_msg("user", "hi", "2099-05-05T05:05:05Z")});
  auto s = list_codex_sessions(std::nullopt, false).value();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].updated_at, time_text::local(*parse_rfc3339("2099-05-05T05:05:05Z")));
  EXPECT_EQ(s[0].file_path, f.string());
}

TEST(CodexRollout, MessagesTitlesAndExport) {
  CodexHome h;
  CodexProvider p;
  h.add("t.jsonl", {meta(kId, "/w"), summary("Auto"),
                    codex_msg("user", "<environment_context>\n  <cwd>/w</cwd>\n</environment_context>"),
                    codex_msg("developer", "rules"), codex_msg("user", "<image name=x>\n\nFix the parser\nplease"),
                    codex_msg("assistant", "Done.", "2026-01-31T09:05:07.123Z"), codex_msg("system", "s")});
  auto msgs = p.read_messages(kId, "/w").value();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].role, "human");
  EXPECT_EQ(msgs[1].role, "assistant");
  EXPECT_EQ(p.count_messages(kId, "").value(), 2u);
  EXPECT_EQ(p.session_title(kId, "").value(), "Fix the parser");
  auto md = p.export_markdown(kId, "/w").value();
  EXPECT_EQ(md.rfind("# Fix the parser\n\n> **项目路径**: `/w`  \n> **会话 ID**: `" + kId + "`  \n> **消息数**: 2\n\n", 0), 0u);
  EXPECT_NE(md.find("### 🤖 Codex  `2026-01-31  09:05:07`\n\nDone.\n\n"), std::string::npos);
  auto missing = p.read_messages("nope", "/w");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text().shown(words_for_test()), "未找到: Codex 会话 'nope' 未找到");

  h.add("u.jsonl", {meta("titled", "/w"), codex_msg("user", "first"), summary("Refactor the store")});
  EXPECT_EQ(p.session_title("titled", "").value(), "Refactor the store");
  EXPECT_EQ(p.session_title("nope", "").value(), std::nullopt);
}

// A session's usage as the statistics count it, in the shapes Codex writes:
// each response once from its record, the token event only echoing it; a
// rollout of an older Codex has the events alone, and a repeated total (a
// compaction's) is no response of its own.
TEST(CodexRollout, TokenUsageCountsEachResponseOnce) {
  auto usage = [](int in, int cached, int out) {
    return Json{{"input_tokens", in}, {"cached_input_tokens", cached}, {"output_tokens", out}};
  };
  auto record = [&](const char* id, int in, int cached, int out) {
    const Json payload{{"response_id", id}, {"model", "gpt-5.4"}, {"usage", usage(in, cached, out)}};
    return Json{{"type", "token_usage_record"}, {"payload", payload}}.dump();
  };
  auto event = [&](int in, int cached, int out, int total_in, int total_out) {
    const Json info{{"last_token_usage", usage(in, cached, out)},
                    {"total_token_usage", Json{{"input_tokens", total_in}, {"output_tokens", total_out}}}};
    return Json{{"type", "event_msg"}, {"payload", Json{{"type", "token_count"}, {"info", info}}}}.dump();
  };
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::optional<std::array<std::uint64_t, 3>> in_cached_out;
  } cases[] = {
      {"records and their echoes",
       {record("r1", 100, 40, 5), event(100, 40, 5, 100, 5), record("r2", 250, 90, 3), event(250, 90, 3, 350, 8),
        record("r1", 100, 40, 5)},
       std::array<std::uint64_t, 3>{350, 130, 8}},
      {"events alone, a compaction repeating the last",
       {event(100, 0, 5, 100, 5), event(250, 10, 3, 350, 8), event(250, 10, 3, 350, 8)},
       std::array<std::uint64_t, 3>{350, 10, 8}},
      {"the shape no Codex writes", {token_count(100, 5)}, std::nullopt},
      {"no usage", {codex_msg("user", "x")}, std::nullopt},
  };
  CodexHome h;
  CodexProvider p;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "s" + std::to_string(++n);
    std::vector<std::string> lines{meta(id, "/w")};
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    h.add(id + ".jsonl", lines);
    auto t = p.token_usage(id, "");
    ASSERT_TRUE(t.ok());
    ASSERT_EQ(t->has_value(), c.in_cached_out.has_value());
    if (!c.in_cached_out) continue;
    EXPECT_EQ((*t)->input_tokens, (*c.in_cached_out)[0]);
    EXPECT_EQ((*t)->cache_read_tokens, (*c.in_cached_out)[1]);
    EXPECT_EQ((*t)->output_tokens, (*c.in_cached_out)[2]);
  }
}

TEST(CodexRollout, CloneRewritesEveryMetaAndKeepsTheRest) {
  CodexHome h;
  CodexProvider p;
  auto src = h.add("2026/01/rollout-2026-01-31T09-05-07-" + kId + ".jsonl",
                   {meta(kId, "/w"), "", "not json {", codex_msg("user", "hi"), meta(kId, "/w")});
  auto before = test::read_text(src);
  auto id = p.clone_session(kId, "/w").value();
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->size(), 36u);
  EXPECT_EQ((*id)[14], '4');
  EXPECT_EQ(test::read_text(src), before);
  auto copy = p.session_file_path(*id, "").value();
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->parent_path(), src.parent_path());
  auto text = test::read_text(*copy);
  auto lines = std::vector<std::string>();
  for (size_t b = 0, e; (e = text.find('\n', b)) != std::string::npos; b = e + 1) lines.push_back(text.substr(b, e - b));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(Json::parse(lines[0])["payload"]["id"], *id);
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "not json {");
  EXPECT_EQ(Json::parse(lines[4])["payload"]["id"], *id);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(p.clone_session("nope", "").value(), std::nullopt);
}

TEST(CodexRollout, SearchMatchesMessagesAndPromptsUpToTheLimit) {
  CodexHome h;
  CodexProvider p;
  std::string long_text = std::string(300, 'x') + "NEEDLE" + std::string(300, 'y');
  h.add("s.jsonl",
        {meta("s", "/w"), codex_msg("user", "short needle here"), codex_msg("developer", "needle hidden"),
         Json{{"type", "event_msg"}, {"payload", {{"type", "user_message"}, {"message", "typed needle"}}}}.dump(),
         codex_msg("assistant", long_text)});
  auto hits = p.search_sessions("Needle", 10).value();
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].matched_text, "short needle here");
  EXPECT_EQ(hits[0].project_path, "/w");
  EXPECT_EQ(hits[1].matched_text, "typed needle");
  EXPECT_EQ(hits[2].matched_text, "..." + std::string(50, 'x') + "NEEDLE" + std::string(50, 'y') + "...");
  EXPECT_EQ(p.search_sessions("needle", 2).value().size(), 2u);
}

// Codex matches a line only when its bytes as written hold the query, so an
// escaped character never matches; a hit across a read block still does,
// and a query found only outside the messages gives nothing.
TEST(CodexRollout, SearchAcrossBlocksEscapesAndMetadata) {
  const std::string esc =
      R"({"timestamp":"t","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"n\u0065edle \"said\""}]}})";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string query;
    std::vector<std::string> want;  // matched texts, in order
  };
  auto across = brinvel::test::filler_up_to((1u << 20) - 20);
  across.insert(across.begin(), meta("s", "/w"));
  across.push_back(codex_msg("user", "the needle across the block"));
  across.push_back(codex_msg("assistant", "needle after it"));
  std::vector<Case> cases = {
      {"hit crossing the first read block", across, "NEEDLE", {"the needle across the block", "needle after it"}},
      {"escaped letter", {esc}, "needle", {}},
      {"escaped quote", {esc}, "\"said\"", {}},
      {"written as is", {esc}, "said", {"needle \"said\""}},
      {"only in metadata", {meta("s", "/needle"), summary("needle"), codex_msg("developer", "needle")}, "needle", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CodexHome h;
    CodexProvider p;
    h.add("s.jsonl", c.lines);
    auto hits = p.search_sessions(c.query, 100);
    ASSERT_TRUE(hits.ok());
    std::vector<std::string> got;
    for (const auto& hit : hits.value()) got.push_back(hit.matched_text);
    EXPECT_EQ(got, c.want);
  }
}

// The reply written as the hits are found is the gathered reply for every
// query and limit, hits in file order; a reader gone after its first piece
// ends the search.
TEST(CodexRollout, WrittenSearchReplyEqualsTheGatheredOne) {
  CodexHome h;
  CodexProvider p;
  for (int f = 0; f < 30; ++f) {
    std::vector<std::string> lines{meta("s" + std::to_string(f), "/w/" + std::to_string(f))};
    for (int m = 0; m < 40; ++m)
      lines.push_back(codex_msg(m % 2 ? "assistant" : "user",
                          (m % 3 ? "a Needle \"quoted\" é " : "plain ") + std::string(200, 'z') + std::to_string(f * 100 + m)));
    h.add("2026/01/" + std::to_string(10 + f % 9) + "/rollout-2026-01-10T00-00-00-s" + std::to_string(f) + ".jsonl", lines);
  }
  struct Case {
    std::string query;
    std::size_t limit;
  };
  const std::vector<Case> cases = {{"needle", 1}, {"NEEDLE", 50}, {"needle", 100000}, {"plain", 100000},
                                   {"absent", 100000}, {"\"quoted\" é", 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " " + std::to_string(c.limit));
    auto whole = p.search_sessions_json(c.query, c.limit);
    ASSERT_TRUE(whole.ok());
    std::string written;
    ASSERT_TRUE(p.write_search_json(c.query, c.limit, [&](std::string_view piece) {
                   EXPECT_FALSE(piece.empty());
                   written += piece;
                   return true;
                 }).ok());
    EXPECT_EQ(written, *whole);
    EXPECT_EQ(Json::parse(written).size(), p.search_sessions(c.query, c.limit)->size());
  }
  ASSERT_GT(p.search_sessions_json("needle", 100000)->size(), 2u * 64 * 1024);
  int writes = 0;
  EXPECT_TRUE(p.write_search_json("needle", 100000, [&](std::string_view) { return ++writes < 1; }).ok());
  EXPECT_EQ(writes, 1);
}

TEST(CodexProvider, LaunchCommandLines) {
  CodexProvider p;
  SpawnOptions o;
  o.project_path = "/proj";
  o.mode = SpawnMode::WithPrompt;
  o.initial_prompt = "ignored";
  o.env_overrides = {{"TERM", "dumb"}, {"X", "1"}};
  auto plain = p.spawn_config(o).value();
  EXPECT_EQ(plain.command, "codex");
  EXPECT_TRUE(plain.args.empty());
  EXPECT_EQ(plain.env.at("TERM"), "xterm-256color");
  EXPECT_EQ(plain.env.at("X"), "1");
  o.mode = SpawnMode::Resume;
  o.model = "gpt-5.4";
  o.resume_session_id = kId;
  o.initial_prompt.reset();
  EXPECT_EQ(p.spawn_config(o).value().args, (std::vector<std::string>{"resume", "--model=gpt-5.4", kId}));
  // The rotation's resume prompt follows the id, typed as a prompt; one that
  // would read as an option is refused.
  o.initial_prompt = "/clear\r!x";
  EXPECT_EQ(p.spawn_config(o).value().args, (std::vector<std::string>{"resume", "--model=gpt-5.4", kId, " /clear\n !x"}));
  o.initial_prompt = "--dangerously-bypass-approvals-and-sandbox";
  EXPECT_FALSE(p.spawn_config(o).ok());
  o.initial_prompt = "ignored";
  o.resume_session_id = "";
  o.model = "";
  EXPECT_TRUE(p.spawn_config(o).value().args.empty());
}

// A rollout Codex 0.177 wrote against a stand-in API: the listing's count is
// the number of messages the reader shows, the environment Codex sends as the
// user's first message counted by neither, here and in the lines a host lists.
TEST(CodexRollout, TheListingCountsWhatTheReaderShows) {
  CodexHome h;
  std::filesystem::copy(std::filesystem::path(BRINVEL_SOURCE_DIR) / "tests/fixtures/codex/sessions", h.sessions(),
                        std::filesystem::copy_options::recursive);
  auto rows = list_codex_sessions(std::nullopt, false);
  ASSERT_TRUE(rows.ok()) << rows.error().text().shown(words_for_test());
  ASSERT_EQ(rows->size(), 1u);
  auto read = read_codex_rollout_messages((*rows)[0].file_path);
  ASSERT_TRUE(read.ok()) << read.error().text().shown(words_for_test());
  for (const auto& m : *read) EXPECT_EQ(m.content.find("<environment_context>"), std::string::npos);
  EXPECT_EQ((*rows)[0].message_count, read->size());
  std::ifstream in((*rows)[0].file_path, std::ios::binary);
  std::string lines((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(codex_listing_facts(lines).message_count, read->size());
}

namespace {

const std::string kCompactSid = "01a281f5-8fa7-7921-a159-2cbbcef438d9";
const std::string kCompactProject = "/tmp/ro-cx/project";
const std::string kCompactSubagent = "01a281f5-bb48-7500-970c-452196e6e89e";

// A Codex TUI session against the stand-in API: a prompt with an image, a
// turn that spawned a sub-agent (whose rollout names this thread its
// parent), /compact, and a turn after it.
struct CompactStore {
  brinvel::testing::TempDir dir;
  brinvel::testing::EnvGuard env;
  CompactStore() {
    env.set("CODEX_HOME", dir.path().string());
    stdfs::copy(stdfs::path(BRINVEL_SOURCE_DIR) / "tests/fixtures/codex/compact/sessions", dir.path() / "sessions",
                stdfs::copy_options::recursive);
  }
};

std::vector<std::string> role_lines(const std::vector<CliMessage>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) out.push_back(m.role + ": " + m.content);
  return out;
}

}  // namespace

TEST(CodexRollout, ACompactionASubAgentAndAnImageReadTheSameThroughEveryRow) {
  CompactStore h;
  CodexProvider p;
  auto msgs = p.read_messages(kCompactSid, kCompactProject);
  ASSERT_TRUE(msgs.ok()) << msgs.error().text();
  EXPECT_EQ(role_lines(*msgs), (std::vector<std::string>{
                                   "human: [Image #1]\nwhat is in this picture",
                                   "assistant: Hello from the stand-in.",
                                   "human: delegate this to a helper agent",
                                   "system: ── 子代理 Peirce（" + kCompactSubagent + "）：helper task: count the files ──",
                                   "assistant: Hello from the stand-in.",
                                   "system: " + std::string(kCodexCompactionSeparator),
                                   "human: after the compaction, one more question",
                                   "assistant: Hello from the stand-in.",
                               }));
  // The image is a part of its own, the file Codex was given.
  ASSERT_TRUE((*msgs)[0].parts);
  const auto& parts = *(*msgs)[0].parts;
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].kind, "image");
  EXPECT_EQ(parts[0].media_type, "image/png");
  EXPECT_EQ(brinvel::testing::read_text(parts[0].path).substr(0, 4), "\x89PNG");
  EXPECT_EQ(parts[1].kind, "text");
  EXPECT_EQ(parts[1].text, "what is in this picture");
  EXPECT_FALSE((*msgs)[1].parts);
  const std::uint64_t turns = msgs->size() - 2;
  EXPECT_EQ(*p.count_messages(kCompactSid, kCompactProject), turns);
  // The sub-agent's rollout is its parent's, not a session of the project.
  auto rows = p.list_sessions(kCompactProject);
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].id, kCompactSid);
  EXPECT_EQ((*rows)[0].message_count, turns);
  auto all = p.list_all_sessions_with_hints({});
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].message_count, turns);
  EXPECT_EQ(*p.detect_latest_session(kCompactProject), std::optional<std::string>(kCompactSid));
  std::string lines = brinvel::testing::read_text((*rows)[0].file_path);
  EXPECT_EQ(codex_listing_facts(lines).message_count, turns);
  auto md = p.export_markdown(kCompactSid, kCompactProject);
  ASSERT_TRUE(md.ok());
  EXPECT_EQ(md->find("<image"), std::string::npos);
  // The sub-agent the note names reads by that id: its task and its answer.
  auto sub = p.read_messages(kCompactSubagent, kCompactProject);
  ASSERT_TRUE(sub.ok()) << sub.error().text().shown(words_for_test());
  EXPECT_EQ(role_lines(*sub), (std::vector<std::string>{"human: helper task: count the files",
                                                        "assistant: Hello from the stand-in."}));
  EXPECT_EQ(*p.count_messages(kCompactSubagent, kCompactProject), 2u);
}

// Text only a sub-agent's rollout holds is found and named as the session
// that spawned it, the row the listing shows it under, in both reply forms;
// with the parent's rollout gone there is no row to name, so no hit.
TEST(CodexRollout, ASubAgentsHitIsNamedAsItsParentSession) {
  struct Case {
    const char* name;
    std::string query;
    bool parent_removed;
    std::vector<std::string> want;  // "session id: matched text", in search order
  };
  const std::vector<Case> cases = {
      {"only in the sub-agent", "count the files", false, {kCompactSid + ": helper task: count the files"}},
      // The newer rollout (the sub-agent's) is searched first.
      {"in the parent and the sub-agent", "helper", false,
       {kCompactSid + ": helper task: count the files", kCompactSid + ": delegate this to a helper agent"}},
      {"only in the parent", "one more question", false, {kCompactSid + ": after the compaction, one more question"}},
      {"the parent gone", "count the files", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CompactStore h;
    if (c.parent_removed)
      stdfs::remove(h.dir.path() / ("sessions/2026/12/17/rollout-2026-12-17T03-04-43-" + kCompactSid + ".jsonl"));
    CodexProvider p;
    auto hits = p.search_sessions(c.query, 100);
    ASSERT_TRUE(hits.ok()) << hits.error().text().shown(words_for_test());
    std::vector<std::string> got;
    for (const auto& hit : *hits) {
      got.push_back(hit.session_id + ": " + hit.matched_text);
      EXPECT_EQ(hit.project_path, kCompactProject);
    }
    EXPECT_EQ(got, c.want);
    auto json = p.search_sessions_json(c.query, 100);
    ASSERT_TRUE(json.ok());
    std::vector<std::string> got_json;
    for (const auto& hit : Json::parse(*json))
      got_json.push_back(hit.at("session_id").get<std::string>() + ": " + hit.at("matched_text").get<std::string>());
    EXPECT_EQ(got_json, c.want);
  }
}

// Every record kind the agent wrote is read or declared; a kind nobody
// named is counted and said after the conversation, which reads as before.
TEST(CodexRollout, RecordsOfAKindNobodyNamedAreCountedAndSaid) {
  struct Case {
    const char* what;
    std::vector<std::string> planted;
    std::optional<std::string> note;
  } cases[] = {
      {"as written", {}, std::nullopt},
      {"an event of a later release",
       {R"({"timestamp":"2026-12-17T03:06:00.000Z","type":"event_msg","payload":{"type":"goal_updated"}})"},
       "── 未读的记录 1 条（event_msg/goal_updated ×1） ──"},
      {"a record of a later release",
       {R"({"timestamp":"2026-12-17T03:06:00.000Z","type":"thread_fork","payload":{}})"},
       "── 未读的记录 1 条（thread_fork ×1） ──"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CompactStore h;
    auto file = *find_codex_rollout_path(kCompactSid);
    ASSERT_TRUE(file);
    std::string text = brinvel::testing::read_text(*file);
    for (const auto& line : c.planted) text += line + "\n";
    brinvel::testing::write_text(*file, text);
    auto msgs = CodexProvider().read_messages(kCompactSid, "");
    ASSERT_TRUE(msgs.ok());
    EXPECT_EQ(msgs->size(), c.note ? 9u : 8u);
    if (c.note) {
      EXPECT_EQ(msgs->back().content, *c.note);
    }
  }
  // The agent's failure reads as one.
  CompactStore h;
  auto file = *find_codex_rollout_path(kCompactSid);
  brinvel::testing::write_text(*file, brinvel::testing::read_text(*file) +
                                          R"({"timestamp":"2026-12-17T03:06:00.000Z","type":"event_msg","payload":{"type":"error","message":"stream disconnected before completion"}})" "\n");
  auto msgs = CodexProvider().read_messages(kCompactSid, "");
  ASSERT_TRUE(msgs.ok());
  EXPECT_EQ(role_lines(*msgs).back(), "error: stream disconnected before completion");
}

// A turn Codex 0.177.3 could not make (the model API refused the key's used-up
// allowance) is written as the end of a failed turn only, with no error event
// (tests/fixtures/codex/failed): it reads as the agent's failure. An error
// event before it in the same turn tells of the same failure: one is shown,
// in the words of the last; a turn that ended well shows none.
TEST(CodexRollout, AFailedTurnsEndReadsAsTheFailure) {
  const std::string sid = "01a287e0-054f-7ef3-827f-dd0b6645bc26";
  const std::string event =
      R"({"timestamp":"2026-12-18T06:38:55.800Z","type":"event_msg","payload":{"type":"error","message":"stream disconnected before completion"}})";
  struct Case {
    const char* what;
    // Lines put before the turn's end, and the turn's end is kept or not.
    std::optional<std::string> before_end;
    bool ended = true;
    std::vector<std::string> shown;
  } cases[] = {
      {"as written", std::nullopt, true,
       {"human: this fails", "error: You’ve hit your usage limit. Try again later."}},
      {"an error event, then the failed turn's end", event, true,
       {"human: this fails", "error: You’ve hit your usage limit. Try again later."}},
      {"an error event, and the turn not ended yet", event, false,
       {"human: this fails", "error: stream disconnected before completion"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    brinvel::testing::TempDir dir;
    brinvel::testing::EnvGuard env;
    env.set("CODEX_HOME", dir.path().string());
    stdfs::copy(stdfs::path(BRINVEL_SOURCE_DIR) / "tests/fixtures/codex/failed/sessions", dir.path() / "sessions",
                stdfs::copy_options::recursive);
    auto file = *find_codex_rollout_path(sid);
    ASSERT_TRUE(file);
    std::string text = brinvel::testing::read_text(*file);
    const auto end = text.rfind("{\"timestamp\"");
    ASSERT_NE(text.find("\"task_complete\"", end), std::string::npos);
    std::string last = text.substr(end);
    text.resize(end);
    if (c.before_end) text += *c.before_end + "\n";
    if (c.ended) text += last;
    brinvel::testing::write_text(*file, text);
    auto msgs = CodexProvider().read_messages(sid, "");
    ASSERT_TRUE(msgs.ok());
    EXPECT_EQ(role_lines(*msgs), c.shown);
    EXPECT_EQ(CodexProvider().count_messages(sid, "").value(), 1u);
  }
  // A turn that ended well repeats its answer at its end: nothing more is shown.
  CompactStore h;
  auto msgs = CodexProvider().read_messages(kCompactSid, "");
  ASSERT_TRUE(msgs.ok());
  for (const auto& m : *msgs) EXPECT_NE(m.role, "error") << m.content;
}
