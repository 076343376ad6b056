/*
 * Checks how the CodeBuddy provider finds, reads and changes sessions stored as one JSONL file
 * each, in a folder named after the project. BuddyStore points the provider at a temporary
 * configuration folder through an environment variable, and msg builds the records that go into
 * its files. Most cases plant a session, call the provider and compare titles, messages, usage or
 * search hits with what was planted. The folder name comes from the same function that the
 * provider code supplies, so its exact results are pinned separately.
 */
#include <gtest/gtest.h>

#include "base/time_text.h"
#include "../helpers.h"
#include "fixtures.h"
#include "providers/codebuddy/provider.h"
#include "providers/utils.h"

using namespace brinvel;
using namespace brinvel::providers;
using namespace brinvel::test2;

namespace {

const std::string kProject = "/home/u/proj";

// The default ts is in milliseconds and names the same moment as the default mtime in seconds.
// Keys in extra replace whole top-level values or add new ones, which is how a test changes cwd or
// sets it to null.
std::string msg(const std::string& role, Json content, Json ts = 1769850307000LL, Json extra = Json::object()) {
  Json j = {{"type", "message"}, {"role", role}, {"content", content}, {"timestamp", ts}, {"cwd", "/home/u/proj"},
            {"sessionId", "s"}};
  for (auto it = extra.begin(); it != extra.end(); ++it) j[it.key()] = it.value();
  return j.dump();
}

struct BuddyStore : Home {
  // The variable has to be set before the provider looks for its store, so each test creates the
  // store first.
  BuddyStore() { env.set("CODEBUDDY_CONFIG_DIR", (dir / "cb").string()); }
  stdfs::path folder(const std::string& project) { return dir / "cb/projects" / codebuddy_project_dir_name(project); }
  stdfs::path add(const std::string& project, const std::string& id, const std::vector<std::string>& lines,
                  std::time_t mtime = 1769850307) {
    auto p = folder(project) / (id + ".jsonl");
    put_lines(p, lines);
    // The write itself changes the file's time, so the wanted mtime is set last.
    set_mtime(p, mtime);
    return p;
  }
};

}  // namespace

TEST(CodeBuddy, ProjectFolderNames) {
  // Leading and trailing separators vanish and a run of them becomes one dash. A drive's colon and
  // backslash also collapse into one dash, and only the drive letter is lowered: C:\Work\App gives
  // c-Work-App.
  struct Case {
    std::string path, name;
  } cases[] = {
      {"/home/u/proj", "home-u-proj"},   {"/home/u/proj/", "home-u-proj"}, {"/home//u///proj", "home-u-proj"},
      {"C:\\Work\\App", "c-Work-App"},   {"c:\\Work\\App\\", "c-Work-App"}, {"rel", "rel"},
  };
  for (const auto& c : cases) EXPECT_EQ(codebuddy_project_dir_name(c.path), c.name) << c.path;
}

TEST(CodeBuddy, TitlesFromSummaryPromptOrAiTitle) {
  BuddyStore s;
  CodeBuddyProvider p;
  // The summary wins although it comes after both the AI title and the prompt. The broken last
  // line, as a half-written record would leave, does not spoil the lines before it.
  s.add(kProject, "sum",
        {R"({"type":"ai-title","aiTitle":"AI title"})", msg("user", "first prompt"),
         R"({"type":"summary","summary":"The summary"})", "{partial"});
  // A prompt of nothing but white space is passed over, and the next one gives only its first
  // line. A real prompt also beats the AI title.
  s.add(kProject, "prompt", {R"({"type":"ai-title","aiTitle":"AI title"})", msg("human", "\n  \n"), msg("user", "Real question\nmore")});
  s.add(kProject, "ai", {R"({"type":"ai-title","aiTitle":"  AI only  "})"});
  // Nothing remains once the reminder is removed, so the title falls back to the first line of the
  // raw text, which is the tag itself.
  s.add(kProject, "only-reminder", {msg("user", "<system-reminder>\ninner line\n</system-reminder>")});
  s.add(kProject, "reminder-then-text",
        {msg("user", "<system-reminder>x</system-reminder>  What now?\nmore")});
  // Reminders are cut one at a time: removing everything from the first opening tag to the last
  // closing tag would lose "kept".
  s.add(kProject, "between", {msg("user", "<system-reminder>a</system-reminder>kept<system-reminder>b</system-reminder>")});
  s.add(kProject, "command", {msg("user", "<command-name>/init</command-name>")});
  EXPECT_EQ(*p.session_title("sum", kProject), "The summary");
  EXPECT_EQ(*p.session_title("prompt", kProject), "Real question");
  EXPECT_EQ(*p.session_title("ai", kProject), "AI only");
  EXPECT_EQ(*p.session_title("only-reminder", kProject), "<system-reminder>");
  EXPECT_EQ(*p.session_title("reminder-then-text", kProject), "What now?");
  EXPECT_EQ(*p.session_title("between", kProject), "kept");
  EXPECT_EQ(*p.session_title("command", kProject), "/init");
  EXPECT_EQ(*p.session_title("missing", kProject), std::nullopt);
}

TEST(CodeBuddy, MessagesAndListing) {
  BuddyStore s;
  CodeBuddyProvider p;
  // The first record has only an image in its own content, so its text is taken from
  // message.content instead. Text items in one list are joined with a space, giving "A B".
  s.add(kProject, "a",
        {msg("user", Json::array({{{"type", "image"}}}), 1769850307000LL,
             {{"message", {{"content", Json::array({{{"type", "input_text"}, {"text", "from message"}}})}}}}),
         msg("human", "Hi", "2026-01-31 custom"), msg("assistant", Json::array({{{"type", "output_text"}, {"text", "A"}}, {{"type", "text"}, {"text", "B"}}})),
         msg("system", "hidden"), msg("assistant", "")},
        300);
  s.add(kProject, "b", {R"({"type":"noise"})"}, 100);
  put_lines(s.folder("/other") / "c.jsonl", {msg("user", "x", 1769850307000LL, {{"cwd", "/other"}})});

  auto msgs = p.read_messages("a", kProject);
  ASSERT_TRUE(msgs.ok());
  // Five records give three shown messages and one note; the empty reply is dropped without being
  // mentioned.
  ASSERT_EQ(msgs->size(), 4u);
  EXPECT_EQ((*msgs)[0].content, "from message");
  // The stored number is in milliseconds, so 1769850307000 has to be divided by 1000 first.
  EXPECT_EQ((*msgs)[0].timestamp, time_text::local(1769850307));
  EXPECT_EQ((*msgs)[1].role, "human");
  EXPECT_EQ((*msgs)[1].timestamp, "2026-01-31 custom");  // a text is shown as stored
  EXPECT_EQ((*msgs)[2].content, "A B");
  // A system message is of no kind the layout names: said, not shown.
  EXPECT_EQ((*msgs)[3].content, "── 未读的记录 1 条（message/system ×1） ──");

  auto listed = p.list_sessions(kProject + "/");
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, "a");
  EXPECT_EQ((*listed)[0].message_count, 3u);  // what the reader shows: not the empty reply, not the system message
  EXPECT_EQ((*listed)[0].created_at, time_text::local(1769850307));
  // The update time is the file's mtime, while the creation time above comes from the first
  // message. Session b has no message, so its mtime, 100, serves for creation as well.
  EXPECT_EQ((*listed)[0].updated_at, time_text::local(300));
  EXPECT_EQ((*listed)[1].created_at, time_text::local(100));
  EXPECT_EQ(*p.detect_latest_session(kProject), "a");
  auto all = p.list_all_sessions();
  ASSERT_TRUE(all.ok());
  // Session b is still listed when its project is asked for by name, because the folder is then
  // known. Here the work directory has to come from the records.
  ASSERT_EQ(all->size(), 2u);  // "b" has no work directory
  EXPECT_TRUE(*p.session_exists("c", kProject));  // found in another project's folder
}

TEST(CodeBuddy, UsageCountsEachMessageIdOnce) {
  BuddyStore s;
  CodeBuddyProvider p;
  // Cached tokens arrive as a list whose entries are added up: 3 + 4 = 7. The next two records
  // carry usage under other keys and field names, and all three shapes must be understood.
  Json pd1 = {{"providerData", {{"messageId", "m1"}, {"usage", {{"inputTokens", 10}, {"outputTokens", 2}, {"inputTokensDetails", Json::array({{{"cached_tokens", 3}}, {{"cached_tokens", 4}}})}}}}}};
  Json raw = {{"providerData", {{"rawUsage", {{"prompt_tokens", 5}, {"completion_tokens", 1}, {"prompt_cache_write_tokens", 9}}}}}};
  Json claude = {{"message", {{"usage", {{"input_tokens", 1}, {"output_tokens", 1}, {"cache_read_input_tokens", 1}}}}}};
  // The two records with messageId m1 count once. The two raw ones have no id to compare, so both
  // count, even though their usage is identical.
  s.add(kProject, "u", {msg("assistant", "a", 1, pd1), msg("assistant", "a again", 1, pd1), msg("assistant", "b", 1, raw),
                        msg("assistant", "c", 1, raw), msg("assistant", "d", 1, claude)});
  auto u = p.token_usage("u", kProject);
  ASSERT_TRUE(u.ok() && u->has_value());
  // One m1 record, two raw ones and the last shape make 21. The cache writes below are 9 for each
  // raw record, hence 18.
  EXPECT_EQ((*u)->input_tokens, 10u + 5 + 5 + 1);
  EXPECT_EQ((*u)->output_tokens, 2u + 1 + 1 + 1);
  EXPECT_EQ((*u)->cache_read_tokens, 7u + 1);
  EXPECT_EQ((*u)->cache_creation_tokens, 18u);
  EXPECT_FALSE((*u)->cost_usd.has_value());
  s.add(kProject, "none", {msg("user", "q")});
  EXPECT_FALSE(p.token_usage("none", kProject)->has_value());
  auto per_message = p.read_messages("u", kProject);
  ASSERT_TRUE((*per_message)[0].token_usage.has_value());
  EXPECT_EQ((*per_message)[0].token_usage->cache_read_tokens, 7u);
}

// The search reads closely only lines whose bytes may hold the query; these
// are the lines such a filter could wrongly pass over.
TEST(CodeBuddy, SearchFindsHitsTheByteFilterCouldMiss) {
  const std::string esc = R"({"type":"message","role":"user","timestamp":1,"content":[{"type":"text","text":"n\u0065edle \"said\""},{"type":"input_text","text":"a\/b"}]})";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string query;
    std::vector<std::string> want;  // matched texts, in order
  };
  // The target is 20 bytes short of 1,048,576, so the next record is meant to straddle that
  // boundary. If the filler ends exactly there and the record opens with its content key, the
  // split falls between "need" and "le".
  auto across = brinvel::test::filler_up_to((1u << 20) - 20);
  across.push_back(msg("user", "the needle across the block"));
  // The third query spans two text items and matches only because the search runs on the joined
  // text, space included. In the last case the word stands in a cwd, a summary and an image item,
  // none of which is message text, so no hit is wanted.
  std::vector<Case> cases = {
      {"hit crossing the first read block", across, "NEEDLE", {"the needle across the block"}},
      {"escaped letter", {esc}, "needle", {"needle \"said\" a/b"}},
      {"escaped quote", {esc}, "\"SAID\"", {"needle \"said\" a/b"}},
      {"query over joined items", {esc}, "said\" a/", {"needle \"said\" a/b"}},
      {"only in metadata",
       {msg("user", "plain", 1, {{"cwd", "/home/needle"}}), R"({"type":"summary","summary":"needle"})",
        msg("user", Json::array({{{"type", "image"}, {"text", "needle"}}}))},
       "needle",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuddyStore s;
    CodeBuddyProvider p;
    s.add(kProject, "a", c.lines);
    auto got = brinvel::test::matched_texts(p, c.query, 100);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(CodeBuddy, SearchExportAndClone) {
  BuddyStore s;
  CodeBuddyProvider p;
  // The null replaces the default cwd, so the second hit has no work directory to report.
  s.add(kProject, "a",
        {R"({"type":"summary","summary":"Sum"})", msg("user", "find the NEEDLE"),
         msg("assistant", "needle reply", 1, {{"cwd", nullptr}}), msg("system", "needle system")});
  auto hits = p.search_sessions("needle", 10);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 3u);  // every role is searched
  EXPECT_EQ((*hits)[0].project_path, kProject);
  EXPECT_EQ((*hits)[0].title, "Sum");
  EXPECT_EQ((*hits)[1].project_path, codebuddy_project_dir_name(kProject));  // no cwd: the folder's name
  // The context holds the project path here, not the text around the match.
  EXPECT_EQ((*hits)[1].context, (*hits)[1].project_path);
  EXPECT_EQ(p.search_sessions("needle", 2)->size(), 2u);

  auto md = p.export_markdown("a", "");
  ASSERT_TRUE(md.ok());
  // The header repeats the project argument as it was passed, even when empty; the cwd in the
  // records does not fill it in.
  EXPECT_TRUE(md->starts_with("# Sum\n\n- 会话 ID：`a`\n- 项目路径：``\n\n---\n\n## 用户（" + time_text::local(1769850307) + "）\n\nfind the NEEDLE\n\n"));
  // An unknown id is no error: the export succeeds with a header, a fallback title and no
  // messages.
  auto empty = p.export_markdown("nobody", kProject);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "# CodeBuddy 会话 nobody\n\n- 会话 ID：`nobody`\n- 项目路径：`" + kProject + "`\n\n---\n\n");

  auto id = p.clone_session("a", kProject);
  ASSERT_TRUE(id.ok() && id->has_value());
  auto lines = brinvel::testing::read_lines(s.folder(kProject) / (**id + ".jsonl"));
  ASSERT_EQ(lines.size(), 4u);
  // The copy is written with its keys in alphabetical order, and a record that had no sessionId
  // does not gain one.
  EXPECT_EQ(lines[0], R"({"summary":"Sum","type":"summary"})");
  // The planted records say "s"; each copied message must carry the new file's id, or the copy
  // would still name another session.
  EXPECT_EQ(nlohmann::json::parse(lines[1])["sessionId"], **id);
  EXPECT_EQ(lines[1].substr(0, 16), R"({"content":"find)");
}

TEST(CodeBuddy, SessionIdsNeverReachOutsideTheStore) {
  BuddyStore s;
  CodeBuddyProvider p;
  s.add(kProject, "a", {msg("user", "x")});
  // This file lies beside the projects folder, so "../secret" joined to that folder would name it.
  put_lines(s.dir / "cb/secret.jsonl", {msg("user", "secret")});
  for (std::string bad : {"../secret", "..", ".", "a/../../secret", ""}) {
    EXPECT_FALSE(*p.session_exists(bad, kProject)) << bad;
    EXPECT_TRUE(p.read_messages(bad, kProject)->empty()) << bad;
    // A refused id gives a successful result without a value, so callers must test for the value
    // as well as for an error.
    EXPECT_FALSE(p.clone_session(bad, kProject)->has_value()) << bad;
  }
}

TEST(CodeBuddy, LaunchArgumentsByMode) {
  CodeBuddyProvider p;
  struct Case {
    SpawnMode mode;
    std::optional<std::string> resume, prompt, model;
    std::vector<std::string> args;
  } cases[] = {
      {SpawnMode::New, "x", "y", std::nullopt, {}},
      {SpawnMode::Resume, std::nullopt, std::nullopt, "hy3", {"--resume", "--model", "hy3"}},
      {SpawnMode::Resume, "s1", std::nullopt, std::nullopt, {"--resume", "s1"}},
      {SpawnMode::WithPrompt, std::nullopt, "go", std::nullopt, {"go"}},
  };
  for (const auto& c : cases) {
    SpawnOptions o;
    o.project_path = "/p";
    o.mode = c.mode;
    o.resume_session_id = c.resume;
    o.initial_prompt = c.prompt;
    o.model = c.model;
    auto cfg = p.spawn_config(o);
    EXPECT_EQ(cfg->command, "codebuddy");
    EXPECT_EQ(cfg->args, c.args) << spawn_mode_word(c.mode);
    EXPECT_TRUE(cfg->env.empty());
  }
  EXPECT_EQ(p.project_config_filename(), "CLAUDE.md");
  EXPECT_EQ(p.models().front().id, p.default_model());
}

// CodeBuddy's layout as its reader knows it: the user's and the agent's
// messages and the titles are read; a record of any other kind is counted and
// said after the conversation, and counts as no message.
TEST(CodeBuddy, ARecordOfAKindNobodyNamedIsCountedAndSaid) {
  // Titles are recognised by their type alone: the ai-title record here has no aiTitle key and
  // still causes no note. A message of another role is labelled with type and role together, as in
  // message/tool.
  const PlantedKinds cases[] = {
      {"messages and titles", {R"({"type":"summary","summary":"S"})", R"({"type":"ai-title","title":"T"})"}, std::nullopt},
      {"a record of a later release", {R"({"type":"hologram"})"}, "── 未读的记录 1 条（hologram ×1） ──"},
      {"a message of another role", {msg("tool", "ran"), msg("tool", "ran again")},
       "── 未读的记录 2 条（message/tool ×2） ──"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BuddyStore s;
    std::vector<std::string> lines = {msg("user", "ask"), msg("assistant", "answer")};
    lines.insert(lines.end(), c.planted.begin(), c.planted.end());
    s.add(kProject, "a", lines);
    CodeBuddyProvider p;
    auto msgs = p.read_messages("a", kProject);
    ASSERT_TRUE(msgs.ok());
    EXPECT_EQ(shown_lines(*msgs), with_note({"human: ask", "assistant: answer"}, c));
    EXPECT_EQ(*p.count_messages("a", kProject), 2u);
    // The listing has to agree with count_messages; both leave the note and the planted records
    // out.
    EXPECT_EQ(p.list_sessions(kProject)->front().message_count, 2u);
  }
}
