#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "helpers.h"
#include "sessions/discovery.h"
#include "providers/claude_code/clear_chains.h"
#include "providers/claude_code/provider.h"
#include "providers/claude_code/transcript_store.h"
#include "providers/utils.h"
#include "base/time_text.h"
#include <map>

using namespace brinvel;
using namespace brinvel::providers;
using namespace brinvel::providers::claude;
using brinvel::test::ScopedEnv;
using brinvel::test::TempDir;

namespace {

Json rec(const std::string& type, const std::string& uuid, const std::optional<std::string>& parent,
         const std::string& ts, const Json& content) {
  Json j = {{"type", type}, {"uuid", uuid}, {"timestamp", ts}, {"sessionId", "s"}, {"cwd", "/work/app"}};
  j["parentUuid"] = parent ? Json(*parent) : Json(nullptr);
  j["message"] = {{"role", type}, {"content", content}};
  return j;
}

std::string lines(const std::vector<Json>& records) {
  std::string out;
  for (const auto& r : records) out += r.dump() + "\n";
  return out;
}

// A Claude configuration directory in a temporary folder.
struct ClaudeHome {
  TempDir dir;
  ScopedEnv env;
  ClaudeHome() { env.set("CLAUDE_CONFIG_DIR", dir.path().string()).set("TMPDIR", (dir / "tmp").string()); std::filesystem::create_directories(dir / "tmp"); }
  std::filesystem::path add(const std::string& folder, const std::string& sid, const std::string& content) {
    auto p = dir / ("projects/" + folder + "/" + sid + ".jsonl");
    test::write_file(p, content);
    return p;
  }
};

}  // namespace

TEST(ClaudeStore, EncodesEveryNonAlphanumericCharacterAsOneDash) {
  EXPECT_EQ(encode_claude_project_dir("/home/ann/my_app-2"), "-home-ann-my-app-2");
  EXPECT_EQ(encode_claude_project_dir("/tmp/项目 x"), "-tmp----x");
  EXPECT_EQ(encode_claude_project_dir("C:\\Users\\a.b"), "C--Users-a-b");
}

TEST(ClaudeStore, FindsTheProjectsOwnFolderFirstAndFallsBack) {
  ClaudeHome h;
  auto projects = h.dir / "projects";
  h.add("-other-place", "s1", "{}\n");
  auto own = h.add("-work-app", "s1", "{}\n");
  auto found = find_session_jsonl(projects, "/work/app", "s1");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(**found, own);
  auto only_elsewhere = h.add("-elsewhere", "s2", "{}\n");
  EXPECT_EQ(**find_session_jsonl(projects, "/work/app", "s2"), only_elsewhere);
  auto containing = h.add("prefix-work-app-suffix", "s3", "{}\n");
  EXPECT_EQ(**find_session_jsonl(projects, "/work/app", "s3"), containing);
  EXPECT_FALSE(find_session_jsonl(projects, "/work/app", "nope")->has_value());
  EXPECT_FALSE(find_session_jsonl(h.dir / "missing", "/work/app", "s1")->has_value());

  // The provider's own lookup follows the same preference.
  EXPECT_EQ(*ClaudeCodeProvider::find_claude_transcript("/work/app", "s1").value(), own);
}

TEST(ClaudeStore, ProjectFolderIsNotGuessedWhenAmbiguous) {
  ClaudeHome h;
  auto projects = h.dir / "projects";
  std::filesystem::create_directories(projects / "-work-app-one");
  EXPECT_EQ(find_project_dir(projects, "/work/app"), projects / "-work-app-one");
  std::filesystem::create_directories(projects / "-work-app-two");
  EXPECT_EQ(find_project_dir(projects, "/work/app"), std::nullopt);
  std::filesystem::create_directories(projects / "-work-app");
  EXPECT_EQ(find_project_dir(projects, "/work/app"), projects / "-work-app");
}

// A rewound conversation: a1 -> u2 (abandoned) and a1 -> u2b -> a3 (active).
TEST(ClaudeStore, ActiveChainDropsAbandonedBranches) {
  ClaudeHome h;
  auto file = h.add("-work-app", "s", lines({
      rec("user", "u1", std::nullopt, "2026-01-01T00:00:01Z", "first question"),
      rec("assistant", "a1", "u1", "2026-01-01T00:00:02Z", Json::array({{{"type", "text"}, {"text", "answer one"}}})),
      rec("user", "u2", "a1", "2026-01-01T00:00:03Z", "abandoned question"),
      rec("assistant", "a2", "u2", "2026-01-01T00:00:04Z", "abandoned answer"),
      rec("user", "u2b", "a1", "2026-01-01T00:00:05Z", "edited question"),
      rec("assistant", "a3", "u2b", "2026-01-01T00:00:06Z",
          Json::array({{{"type", "tool_use"}, {"name", "Bash"}, {"id", "t"}, {"input", Json::object()}}})),
  }));
  auto msgs = read_claude_chain_messages(file).value();
  std::vector<std::string> contents;
  for (auto& m : msgs) contents.push_back(m.content);
  EXPECT_EQ(contents, (std::vector<std::string>{"first question", "answer one", "edited question", "[使用工具: Bash]"}));

  // Without a branch every message line is kept, and equal times go to the later line.
  SessionIndex idx = parse_claude_jsonl_line({rec("user", "x", std::nullopt, "T", "a").dump(),
                                              rec("assistant", "y", "x", "T", "b").dump(),
                                              rec("assistant", "z", "x", "T", "c").dump()});
  auto chain = build_session_chain(idx);
  ASSERT_TRUE(chain.has_value());
  EXPECT_TRUE(chain->count("z"));
  EXPECT_FALSE(chain->count("y"));
  EXPECT_FALSE(build_session_chain(parse_claude_jsonl_line({rec("user", "x", std::nullopt, "T", "a").dump(),
                                                            rec("assistant", "y", "x", "T", "b").dump()}))
                   .has_value());
}

TEST(ClaudeStore, ParentCycleDoesNotLoop) {
  SessionIndex idx = parse_claude_jsonl_line({rec("user", "a", "b", "1", "x").dump(), rec("user", "b", "a", "2", "y").dump()});
  auto path = chain_path_from_leaf(idx, "a");
  EXPECT_LE(path.size(), idx.entries.size() + 1);
  (void)build_session_chain(idx);
}

TEST(ClaudeStore, CompactionKeepsBothTreesWithABoundaryMarker) {
  ClaudeHome h;
  Json boundary = {{"type", "system"}, {"subtype", "compact_boundary"}, {"uuid", "b"}, {"parentUuid", nullptr},
                   {"timestamp", "2026-01-01T00:00:03Z"}};
  auto file = h.add("-work-app", "s", lines({
      rec("user", "u1", std::nullopt, "2026-01-01T00:00:01Z", "before"),
      rec("assistant", "a1", "u1", "2026-01-01T00:00:02Z", "old answer"),
      boundary,
      rec("user", "u2", "b", "2026-01-01T00:00:04Z", "after"),
  }));
  auto msgs = read_claude_chain_messages(file).value();
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[2].role, "system");
  EXPECT_EQ(msgs[2].content, "── 对话已压缩 /compact ──");
  EXPECT_EQ(msgs[3].content, "after");
}

TEST(ClaudeStore, PastedImageIsSavedPrivatelyByDigestWithTheExtensionOfItsBytes) {
  ClaudeHome h;
  // PNG magic declared as JPEG: the bytes decide the extension.
  const std::string png_b64 = "iVBORw0KGgoAAAANSUhEUg==";
  Json img = Json::array({{{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/jpeg"}, {"data", png_b64}}}},
                          {{"type", "image"}, {"source", {{"type", "base64"}, {"data", "!!not base64!!"}}}}});
  auto file = h.add("-work-app", "s", lines({rec("user", "u1", std::nullopt, "2026-01-01T00:00:01Z", img)}));
  auto msgs = read_claude_chain_messages(file).value();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].content, "[Image #1]");
  ASSERT_TRUE(msgs[0].parts.has_value());
  ASSERT_EQ(msgs[0].parts->size(), 1u);
  const auto& part = (*msgs[0].parts)[0];
  EXPECT_EQ(part.kind, "image");
  EXPECT_EQ(part.media_type, "image/jpeg");
  std::filesystem::path saved(part.path);
  EXPECT_EQ(saved.extension(), ".png");
  EXPECT_EQ(saved.stem().string().size(), 24u);
  EXPECT_EQ(saved.parent_path().filename().string(), "brinvel-chat-images-" + std::to_string(::getuid()));
  struct stat st {};
  ASSERT_EQ(::stat(saved.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(saved.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Reading again reuses the same file.
  EXPECT_EQ((*read_claude_chain_messages(file).value()[0].parts)[0].path, part.path);
  auto json = to_json(msgs[0]);
  EXPECT_EQ(json["parts"][0]["kind"], "image");
}

TEST(ClaudeStore, ImageFolderPlantedAsALinkIsRefused) {
  ClaudeHome h;
  TempDir elsewhere;
  std::filesystem::create_directory_symlink(elsewhere.path(), h.dir / ("tmp/brinvel-chat-images-" + std::to_string(::getuid())));
  EXPECT_FALSE(chat_images_dir().ok());
  Json img = Json::array({{{"type", "image"}, {"source", {{"type", "base64"}, {"data", "iVBORw0KGgo="}}}}});
  EXPECT_FALSE(extract_claude_message_blocks(rec("user", "u", std::nullopt, "t", img)).has_value());
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

TEST(ClaudeStore, CommandTagsAndFirstPrompts) {
  EXPECT_EQ(command_tag_title("<command-message>compact</command-message>"), "/compact");
  EXPECT_EQ(command_tag_title("<command-name>/model</command-name>"), "/model");
  EXPECT_EQ(command_tag_title(" plain text "), " plain text ");
  EXPECT_EQ(command_tag_title("<command-name> </command-name>"), "<command-name> </command-name>");

  std::vector<Json> records = {
      {{"type", "summary"}, {"summary", "ignored here"}},
      {{"type", "user"}, {"isMeta", true}, {"message", {{"content", "meta prompt"}}}},
      {{"type", "user"}, {"message", {{"content", "<local-command-caveat>Caveat</local-command-caveat>"}}}},
      {{"type", "user"}, {"message", {{"content", "<command-name>/clear</command-name>"}}}},
      {{"type", "user"}, {"message", {{"content", "[Request interrupted by user]"}}}},
      {{"type", "user"}, {"message", {{"content", Json::array({{{"type", "tool_result"}, {"content", "x"}}})}}}},
      {{"type", "user"}, {"message", {{"content", "<system-reminder>x</system-reminder>"}}}},
      {{"type", "user"}, {"message", {{"content", Json::array({{{"type", "text"}, {"text", "real question\nmore"}}})}}}},
  };
  bool caveat = false;
  std::optional<std::string> first;
  for (const auto& r : records)
    if (auto p = first_user_prompt_text(r, caveat); p && !first) first = p;
  EXPECT_EQ(first, "real question");

  auto head = scan_claude_session_head(lines({{{"type", "user"}, {"cwd", "/w"}, {"message", {{"content", "hello"}}}}}));
  EXPECT_EQ(head.cwd, "/w");
  EXPECT_EQ(head.title, "hello");
  EXPECT_TRUE(head.has_user_message);
  auto no_user = scan_claude_session_head(lines({{{"type", "assistant"}, {"cwd", "/w"}, {"message", {{"content", "hi"}}}}}));
  EXPECT_FALSE(no_user.has_user_message);
}

TEST(ClaudeStore, TitlesRecordedInTheTranscript) {
  auto t = session_title_from_entry(lines({{{"type", "ai-title"}, {"aiTitle", "AI"}},
                                           {{"type", "summary"}, {"summary", "Sum"}},
                                           {{"type", "custom-title"}, {"customTitle", "Mine"}},
                                           {{"type", "custom-title"}, {"customTitle", "Later"}}}));
  EXPECT_EQ(t.custom_title, "Mine");
  EXPECT_EQ(t.ai_title, "AI");
  EXPECT_EQ(t.summary, "Sum");
  EXPECT_TRUE(contains_cjk("标题"));
  EXPECT_TRUE(contains_cjk("カタカナ"));
  EXPECT_TRUE(contains_cjk("한국"));
  EXPECT_FALSE(contains_cjk("Ünïcode ascii"));
}

class ClaudeProviderTest : public ::testing::Test {
 protected:
  ClaudeHome h;
  ClaudeCodeProvider p;
};

// The provider rows read a transcript through the store's reader: the whole
// conversation with a separator at each compaction, counted as listed.
TEST_F(ClaudeProviderTest, ProviderRowsReadAsTheStoresReader) {
  Json boundary = {{"type", "system"}, {"subtype", "compact_boundary"}};
  Json usage = {{"input_tokens", 10}, {"output_tokens", 5}, {"cache_read_input_tokens", 3}};
  Json a = {{"type", "assistant"}, {"timestamp", "t3"}, {"message", {{"content", "kept answer"}, {"usage", usage}}}};
  auto file = h.add("-work-app", "s1", lines({{{"type", "user"}, {"cwd", "/work/app"}, {"message", {{"content", "one"}}}},
                                  boundary,
                                  {{"type", "user"}, {"message", {{"content", "two"}}}},
                                  boundary,
                                  {{"type", "user"}, {"timestamp", "t2"}, {"message", {{"content", "three"}}}},
                                  a}) +
                                      "not json\n\n");
  auto msgs = p.read_messages("s1", "/work/app").value();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& m : msgs) got.emplace_back(m.role, m.content);
  const std::string sep(kCompactionSeparator);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"human", "one"}, {"system", sep}, {"human", "two"}, {"system", sep}, {"human", "three"},
                     {"assistant", "kept answer"}}));
  EXPECT_EQ(msgs[4].timestamp, "t2");
  ASSERT_TRUE(msgs[5].token_usage.has_value());
  EXPECT_EQ(msgs[5].token_usage->input_tokens, 10u);
  EXPECT_EQ(msgs[5].token_usage->cache_read_tokens, 3u);
  EXPECT_EQ(msgs[5].token_usage->cache_creation_tokens, 0u);
  // The count, the listing and the reader agree.
  EXPECT_EQ(p.count_messages("s1", "/work/app").value(), 4u);
  EXPECT_EQ(count_transcript_messages(file)->messages, 4u);
  EXPECT_TRUE(p.read_messages("unknown", "/work/app").value().empty());

  auto md = p.export_markdown("s1", "/work/app").value();
  EXPECT_EQ(md.rfind("# Claude Code Session\n\n> **项目路径**: `/work/app`  \n> **会话 ID**: `s1`  \n> **消息数**: 6\n\n", 0), 0u);
  EXPECT_NE(md.find("### 👨💻 User\n\nthree\n\n### 🤖 Assistant\n\nkept answer\n\n"), std::string::npos);
  EXPECT_NE(md.find("---\n\n*" + sep + "*\n\n### 👨💻 User\n\ntwo"), std::string::npos);
  auto missing = p.export_markdown("unknown", "/work/app");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text().shown(words_for_test()), "未找到: 未找到会话 JSONL 文件");
}

TEST_F(ClaudeProviderTest, StatesListingsAndLatestSession) {
  auto older = h.add("-work-app", "old", lines({{{"type", "user"}, {"cwd", "/work/app"}, {"message", {{"content", "q"}}}}}));
  auto newer = h.add("-work-app", "new", std::string(1200, ' ') + "\n");
  auto headless = h.add("-other", "nocwd", lines({{{"type", "user"}, {"message", {{"content", "q"}}}}}));
  std::filesystem::last_write_time(older, std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
  EXPECT_EQ(p.session_state("old", "/x").value(), SessionState::Found);
  EXPECT_EQ(p.session_state("zzz", "/x").value(), SessionState::Missing);
  EXPECT_TRUE(p.session_exists("nocwd", "/any").value());
  EXPECT_EQ(p.detect_latest_session("/work/app").value(), "new");

  // A project path lists that project's folder only; an empty one, or none matching, as below.
  struct Case { std::string project; std::set<std::string> ids; };
  for (const Case& c : std::vector<Case>{{"/work/app", {"old", "new"}}, {"/other", {"nocwd"}}, {"/elsewhere", {}}}) {
    std::set<std::string> ids;
    auto listed = p.list_sessions(c.project);
    ASSERT_TRUE(listed.ok()) << c.project;
    for (auto& s : *listed) ids.insert(s.id);
    EXPECT_EQ(ids, c.ids) << c.project;
  }
  auto listed = p.list_sessions("").value();
  ASSERT_EQ(listed.size(), 3u);
  // A conversation gives its own path; a file that tells none keeps its folder's name.
  std::map<std::string, std::string> paths;
  for (auto& s : listed) {
    EXPECT_EQ(s.provider_id, "claude-code");
    paths[s.id] = s.project_path;
    EXPECT_EQ(s.updated_at.size(), 19u) << s.updated_at;
  }
  EXPECT_EQ(paths, (std::map<std::string, std::string>{{"old", "/work/app"}, {"new", "-work-app"}, {"nocwd", "-other"}}));
  EXPECT_EQ(p.list_sessions("/work/app").value().front().project_path, "/work/app");
  EXPECT_EQ(listed.back().id, "old");
  auto newest = std::find_if(listed.begin(), listed.end(), [](auto& s) { return s.id == "new"; });
  EXPECT_EQ(newest->message_count, 0u);  // blanks hold no message, whatever their size

  auto all = p.list_all_sessions().value();
  ASSERT_EQ(all.size(), 1u);  // no cwd, or no user message: left out
  EXPECT_EQ(all[0].id, "old");
  EXPECT_EQ(all[0].project_path, "/work/app");
  EXPECT_EQ(all[0].title, "q");
  EXPECT_EQ(all[0].updated_at.size(), 19u);
}

// A conversation is dated by its records, not by its file: a copied or
// touched transcript keeps the dates of what was said. File times stand in
// only when no record carries a time.
TEST_F(ClaudeProviderTest, ListingDatesConversationsByTheirRecords) {
  auto local = [](const char* stamp) { return brinvel::time_text::local(*brinvel::providers::parse_rfc3339(stamp)); };
  Json first = {{"type", "user"}, {"cwd", "/work/app"}, {"timestamp", "2025-03-01T08:00:00.000Z"}, {"message", {{"content", "q"}}}};
  Json middle = {{"type", "assistant"}, {"timestamp", "2025-03-01T09:00:00Z"}, {"message", {{"content", "a"}}}};
  Json last = {{"type", "assistant"}, {"timestamp", "2025-03-02T10:30:00.5Z"}, {"message", {{"content", std::string(70000, 'x')}}}};
  Json untimed = {{"type", "summary"}, {"summary", "s"}};
  h.add("-work-app", "dated", lines({first, middle, last, untimed}));
  h.add("-work-app", "short", lines({first, middle}));
  auto bare = h.add("-work-app", "bare", lines({{{"type", "user"}, {"cwd", "/work/app"}, {"message", {{"content", "q"}}}}}));
  for (auto& f : std::filesystem::directory_iterator(bare.parent_path()))
    std::filesystem::last_write_time(f.path(), std::filesystem::file_time_type::clock::now());

  auto all = p.list_all_sessions().value();
  std::map<std::string, std::pair<std::string, std::string>> dates;
  for (auto& s : all) dates[s.id] = {s.created_at, s.updated_at};
  // The last record of "dated" is bigger than the window read at the end, so
  // its time is found even though its line starts before that window.
  struct Case { const char* id; std::string created; std::string updated; };
  for (const Case& c : std::vector<Case>{{"dated", local("2025-03-01T08:00:00Z"), local("2025-03-02T10:30:00Z")},
                                         {"short", local("2025-03-01T08:00:00Z"), local("2025-03-01T09:00:00Z")}}) {
    ASSERT_TRUE(dates.count(c.id)) << c.id;
    EXPECT_EQ(dates[c.id].first, c.created) << c.id;
    EXPECT_EQ(dates[c.id].second, c.updated) << c.id;
  }
  ASSERT_TRUE(dates.count("bare"));
  auto mtime = brinvel::providers::file_modified_time(bare);
  ASSERT_TRUE(mtime);
  EXPECT_EQ(dates["bare"].second, brinvel::time_text::local(*mtime));
}

TEST_F(ClaudeProviderTest, TitleSearchAndSessionFile) {
  std::string long_text = std::string(9, 'a') + "xABCx" + std::string(286, 'b');  // the match at byte 10
  h.add("-work-app", "s", lines({{{"type", "user"}, {"cwd", "/work/app"}, {"message", {{"content", "<command-name>/init</command-name>"}}}},
                                 {{"type", "assistant"}, {"timestamp", "2026-01-02T03:04:05Z"}, {"message", {{"content", long_text}}}},
                                 {{"type", "assistant"}, {"message", {{"content", "second abc\nline"}}}}}));
  h.add("-work-app", "t", lines({{{"type", "summary"}, {"summary", "Summary title"}}}));
  EXPECT_EQ(p.session_title("s", "/work/app").value(), "/init");
  EXPECT_EQ(p.session_title("t", "/work/app").value(), "Summary title");
  EXPECT_EQ(p.session_title("none", "/work/app").value(), std::nullopt);

  auto hits = p.search_sessions("ABC", 10).value();
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].matched_text, long_text.substr(0, 10 + 3 + 60) + "...");
  // Named as the listing names the session: its working directory, and the
  // record's time in local time.
  EXPECT_EQ(hits[0].timestamp, brinvel::time_text::local(*brinvel::providers::parse_rfc3339("2026-01-02T03:04:05Z")));
  EXPECT_EQ(hits[0].project_path, "/work/app");
  EXPECT_EQ(hits[1].matched_text, "second abc line");
  EXPECT_EQ(p.search_sessions("abc", 1).value().size(), 1u);

  EXPECT_EQ(p.session_file_path("s", "/work/app").value(), h.dir / "projects/-work-app/s.jsonl");
  EXPECT_EQ(p.session_file_path("s", "/unrelated").value(), std::nullopt);
  ScopedEnv gone;
  gone.set("CLAUDE_CONFIG_DIR", (h.dir / "missing").string());
  auto e = p.session_file_path("s", "/work/app");
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.error().message().shown(words_for_test()).find("请确认已安装 Claude Code CLI"), std::string::npos);
  EXPECT_TRUE(p.list_sessions("/x").value().empty());
}

TEST_F(ClaudeProviderTest, TokenUsageCountsEachReplyOnce) {
  Json u = {{"input_tokens", 100}, {"output_tokens", 20}, {"cache_creation_input_tokens", 7}, {"cache_read_input_tokens", 9}};
  Json block1 = {{"type", "assistant"}, {"message", {{"id", "m1"}, {"content", "a"}, {"usage", u}}}};
  Json block2 = {{"type", "assistant"}, {"message", {{"id", "m1"}, {"content", "b"}, {"usage", u}}}};
  Json reply2 = {{"type", "assistant"}, {"message", {{"id", "m2"}, {"content", "c"}, {"usage", u}}}};
  h.add("-work-app", "s", lines({block1, block2, reply2}));
  auto t = p.token_usage("s", "/work/app").value();
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->input_tokens, 200u);
  EXPECT_EQ(t->output_tokens, 40u);
  EXPECT_EQ(t->cache_creation_tokens, 14u);
  EXPECT_EQ(t->cache_read_tokens, 18u);
  EXPECT_EQ(p.token_usage("none", "/work/app").value(), std::nullopt);
}

TEST(ClaudeProvider, LaunchCommandLines) {
  ClaudeCodeProvider p;
  const std::string kResumeId = "0b0e8a8e-5c1f-4c52-9a55-3f1f4b8f6a11";
  struct Case {
    SpawnMode mode;
    std::optional<std::string> resume, prompt, model;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {SpawnMode::New, std::nullopt, std::nullopt, std::nullopt, {}},
      {SpawnMode::Resume, kResumeId, std::nullopt, "M", {"--resume=" + kResumeId, "--model=M"}},
      {SpawnMode::Resume, std::nullopt, std::nullopt, std::nullopt, {"--resume"}},
      {SpawnMode::WithPrompt, std::nullopt, "fix the bug", std::nullopt, {"fix the bug"}},
      {SpawnMode::WithPrompt, std::nullopt, std::nullopt, "M", {"--model=M"}},
      // The rotation's resume prompt goes after the resumed id, as a prompt
      // the agent cannot read as a shell line; a bare "--resume" takes none.
      {SpawnMode::Resume, kResumeId, "go on", "M", {"--resume=" + kResumeId, "--model=M", "go on"}},
      {SpawnMode::Resume, kResumeId, "!rm x\n/clear", std::nullopt, {"--resume=" + kResumeId, " !rm x\n /clear"}},
      {SpawnMode::Resume, std::nullopt, "go on", std::nullopt, {"--resume"}},
  };
  for (const auto& c : cases) {
    SpawnOptions o;
    o.project_path = "/proj";
    o.mode = c.mode;
    o.resume_session_id = c.resume;
    o.initial_prompt = c.prompt;
    o.model = c.model;
    o.env_overrides = {{"A", "1"}};
    auto cfg = p.spawn_config(o).value();
    EXPECT_EQ(cfg.command, "claude");
    EXPECT_EQ(cfg.args, c.args);
    EXPECT_EQ(cfg.cwd, "/proj");
    EXPECT_EQ(cfg.env, (std::map<std::string, std::string>{{"A", "1"}}));
  }
  SpawnOptions o;
  o.project_path = "/proj";
  o.mode = SpawnMode::Resume;
  o.resume_session_id = kResumeId;
  o.initial_prompt = "--dangerously-skip-permissions";
  auto refused = p.spawn_config(o);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().shown(words_for_test()).find("--dangerously-skip-permissions"), std::string::npos) << refused.error().text().shown(words_for_test());
}

// Listings count the messages the library's reader shows, not the file's
// size: transcripts the current Claude Code wrote carry request blobs (the
// environment block, a second copy of each prompt), tool calls and their
// results, thinking-only lines, the caveat and command of a /clear, and a
// sub-agent's task notification. Each listing's count is the reader's, and a
// file that changes is counted again.
TEST(ClaudeStore, ListingsCountTheMessagesTheReaderShows) {
  ClaudeHome h;
  const auto fixtures = std::filesystem::path(BRINVEL_SOURCE_DIR) / "tests/fixtures/claude_code";
  auto projects = h.dir / "projects";
  std::filesystem::create_directories(projects / "-work-app");
  for (const char* set : {"clear", "usage"})
    for (auto& e : std::filesystem::directory_iterator(fixtures / set / "projects/-work-app"))
      if (e.path().extension() == ".jsonl") std::filesystem::copy_file(e.path(), projects / "-work-app" / e.path().filename());
  std::map<std::string, std::uint32_t> shown;
  for (auto& e : std::filesystem::directory_iterator(projects / "-work-app")) {
    auto messages = read_claude_chain_messages(e.path());
    ASSERT_TRUE(messages.ok()) << e.path();
    std::uint32_t n = 0;
    for (const auto& m : *messages)
      if (m.role != "system" && m.content.find("<command-name>/clear</command-name>") == std::string::npos) ++n;
    shown[e.path().stem().string()] = n;
  }
  // Hand counts of the fixtures: a prompt and its reply on each side of the
  // /clear; a tool call round with a sub-agent's notification.
  EXPECT_EQ(shown.at("07227214-b700-4479-9537-194f9e16158b"), 2u);
  EXPECT_EQ(shown.at("3e0dde22-6932-40e4-864d-c67758895280"), 2u);
  ClaudeCodeProvider p;
  auto counts_of = [](const std::vector<CliSession>& list) {
    std::map<std::string, std::uint32_t> out;
    for (const auto& s : list) out[s.id] = s.message_count;
    return out;
  };
  auto listed = p.list_sessions("/work/app");
  auto all = p.list_all_sessions();
  ASSERT_TRUE(listed.ok() && all.ok());
  // The full listing counts each transcript; the project's listing shows the
  // conversation across the /clear once, counting both transcripts.
  const std::string root = "07227214-b700-4479-9537-194f9e16158b", leaf = "3e0dde22-6932-40e4-864d-c67758895280";
  auto folded = shown;
  folded[leaf] += folded[root];
  folded.erase(root);
  EXPECT_EQ(counts_of(*listed), folded);
  EXPECT_EQ(counts_of(*all), shown);
  for (const auto& [id, n] : shown) {
    auto file = projects / "-work-app" / (id + ".jsonl");
    EXPECT_EQ(count_transcript_messages(file).value_or(TranscriptCount{}).messages, n) << id;
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(count_messages_in_lines(text), n) << id;
  }
  // A turn more: the file's size and time change, and so does its count.
  const std::string id = "07227214-b700-4479-9537-194f9e16158b";
  {
    std::ofstream out(projects / "-work-app" / (id + ".jsonl"), std::ios::app);
    out << R"({"type":"user","message":{"role":"user","content":"one more"},"timestamp":"2026-12-15T17:00:00.000Z"})" << "\n";
  }
  EXPECT_EQ(counts_of(p.list_all_sessions().value()).at(id), 3u);
  EXPECT_EQ(counts_of(p.list_sessions("/work/app").value()).at(leaf), 5u);
  EXPECT_FALSE(count_transcript_messages(projects / "none.jsonl").has_value());
}

// The project listing gives the row every other listing gives: the path the
// transcript was written in, its first prompt as the title and the records'
// times as text, on the transcripts Claude Code wrote through two /clears, a
// compaction, a sub-agent and a fork.
TEST(ClaudeStore, ProjectListingRowsAreTheFullListingsRows) {
  ClaudeHome h;
  std::filesystem::copy(std::filesystem::path(BRINVEL_SOURCE_DIR) / "tests/fixtures/claude_code/chain/projects",
                        h.dir / "projects", std::filesystem::copy_options::recursive);
  ClaudeCodeProvider p;
  auto listed = p.list_sessions("/work/app");
  auto all = p.list_all_sessions();
  ASSERT_TRUE(listed.ok() && all.ok());
  ASSERT_FALSE(listed->empty());
  // The full listing with each /clear chain once, as discovery shows it.
  fold_claude_clear_chains(*all);
  std::map<std::string, CliSession> full;
  for (auto& s : *all) full[s.id] = s;
  for (const auto& s : *listed) {
    ASSERT_TRUE(full.count(s.id)) << s.id;
    const auto& f = full.at(s.id);
    EXPECT_EQ(s.project_path, "/work/app") << s.id;
    EXPECT_TRUE(s.title && !s.title->empty()) << s.id;
    EXPECT_EQ(std::tie(s.project_path, s.title, s.created_at, s.updated_at, s.message_count, s.file_path),
              std::tie(f.project_path, f.title, f.created_at, f.updated_at, f.message_count, f.file_path))
        << s.id;
    // "2026-12-16 16:19:27": the records' local time, as the other agents' rows give it.
    ASSERT_EQ(s.created_at.size(), 19u) << s.created_at;
    EXPECT_EQ(s.created_at[4], '-') << s.created_at;
    EXPECT_EQ(s.created_at[10], ' ') << s.created_at;
    EXPECT_LE(s.created_at, s.updated_at) << s.id;
  }
  // The conversation across two /clears is titled by its first transcript.
  EXPECT_EQ(full.at("61b1b84f-3420-43e2-ab24-405d0989772d").title, std::optional<std::string>("segment one about alpaca"));
}

// A transcript's times are nanoseconds since 1970: a record dated where they
// do not reach (a damaged or hand-edited line) counts as undated, beside the
// records dated as Claude Code dates them.
TEST(ClaudeStore, ARecordDatedBeyondTheSpansReachIsUndated) {
  TempDir dir;
  const auto at = [](const char* ts) { return *time_text::parse_rfc3339_instant(ts); };
  struct Case {
    const char* first;
    const char* last;
    bool begin_dated, end_dated;
  } cases[] = {
      {"1463-01-01T00:00:00Z", "2026-12-16T16:19:27.123Z", false, true},
      {"2026-12-16T16:19:27.123Z", "9999-12-31T23:59:59Z", true, false},
      {"1677-01-01T00:00:00Z", "2263-01-01T00:00:00Z", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " .. " + c.last);
    auto f = dir / "t.jsonl";
    std::ofstream(f) << lines({rec("user", "u1", std::nullopt, c.first, "hello"),
                               rec("assistant", "a1", std::string("u1"), c.last, "hi")});
    auto span = transcript_span(f);
    EXPECT_EQ(span.end.has_value(), c.end_dated);
    if (c.end_dated) {
      EXPECT_EQ(*span.end / 1'000'000'000, at(c.last).secs);
    }
    // The earliest time comes from the records that could be dated only.
    const char* earliest = c.begin_dated ? c.first : c.end_dated ? c.last : nullptr;
    EXPECT_EQ(span.begin.has_value(), earliest != nullptr);
    if (span.begin && earliest) {
      EXPECT_EQ(*span.begin / 1'000'000'000, at(earliest).secs);
    }
  }
}

// A host's transcripts are counted through a private copy that is removed
// after each look; the figures of files that are gone do not pile up.
TEST(ClaudeStore, KeptCountsOfFilesThatAreGoneAreDropped) {
  TempDir dir;
  const std::string line = R"({"type":"user","message":{"role":"user","content":"hi"}})" "\n";
  auto count_copies = [&](const std::string& folder, int n) {
    std::filesystem::create_directories(dir / folder);
    for (int i = 0; i < n; ++i) {
      auto f = dir / folder / (std::to_string(i) + ".jsonl");
      std::ofstream(f) << line;
      auto size = std::filesystem::file_size(f);
      auto counted = cached_transcript_message_count(f, FileStamp{size, i, 0});
      ASSERT_TRUE(counted.has_value());
      ASSERT_EQ(counted->messages, 1u);
    }
  };
  const auto before = kept_transcript_message_counts();
  count_copies("copy-1", 3000);
  std::filesystem::remove_all(dir / "copy-1");
  count_copies("copy-2", 3000);
  std::filesystem::remove_all(dir / "copy-2");
  count_copies("copy-3", 3000);
  // Whatever other tests left, the first two copies' figures were swept:
  // at most the third copy's and what was there before remain.
  EXPECT_LE(kept_transcript_message_counts(), before + 3000u + 4096u);
  EXPECT_LT(kept_transcript_message_counts(), before + 9000u);
}

namespace {

const std::filesystem::path kFixtures = std::filesystem::path(BRINVEL_SOURCE_DIR) / "tests/fixtures/claude_code";

// Every file Claude Code wrote that the fixtures hold: transcripts, sub-agents' and model calls' records.
std::vector<std::filesystem::path> fixture_transcripts() {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(kFixtures)) {
    auto name = e.path().filename().string();
    if (text::ends_with(name, ".jsonl") || text::ends_with(name, ".jsonl.record")) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Each kind of record Claude Code writes is read or declared its bookkeeping:
// the kinds come from the agent's own files, so a kind a new release writes
// fails here until the layout names it.
TEST(ClaudeLayout, EveryKindClaudeCodeWroteIsReadOrDeclared) {
  const auto files = fixture_transcripts();
  ASSERT_FALSE(files.empty());
  for (const auto& f : files) {
    std::ifstream in(f);
    std::string line;
    while (std::getline(in, line)) {
      auto j = parse_json_line(line);
      if (!j || !j->is_object()) continue;
      EXPECT_NE(transcript_layout().use_of(record_kind(*j)), RecordUse::Unnamed)
          << record_kind(*j) << " in " << f.filename();
    }
    auto read = read_claude_chain_messages(f);
    ASSERT_TRUE(read.ok()) << f;
    for (const auto& m : *read) EXPECT_EQ(m.content.find("未读的记录"), std::string::npos) << m.content << " " << f;
  }
}

// A kind nobody named is passed over, counted and said where the conversation is shown.
TEST(ClaudeLayout, AnUnnamedKindIsCountedAndSaid) {
  ClaudeHome h;
  auto file = h.add("-work-app", "s1",
                    lines({rec("user", "u1", std::nullopt, "2026-01-01T00:00:00Z", "hello"),
                           {{"type", "hologram"}, {"sessionId", "s1"}},
                           {{"type", "hologram"}, {"sessionId", "s1"}},
                           {{"type", "system"}, {"subtype", "weather_report"}, {"uuid", "w"}},
                           {{"type", "cost-state"}, {"totalCostUSD", 0.5}}}));
  auto read = read_claude_chain_messages(file);
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].content, "hello");
  EXPECT_EQ((*read)[1].role, "system");
  EXPECT_EQ((*read)[1].content, "── 未读的记录 3 条（hologram ×2, system/weather_report ×1） ──");
  ClaudeCodeProvider p;
  auto provider = p.read_messages("s1", "/work/app");
  ASSERT_TRUE(provider.ok());
  EXPECT_EQ(provider->back().content, (*read)[1].content);
}

// A session of tool calls, a compaction, an attached image and a refused
// request, as Claude Code 2.1.351 wrote it (tests/fixtures/claude_code/tools):
// the provider rows show what the store's reader shows, the image included,
// and the records of the tool calls it started are its bookkeeping.
TEST(ClaudeLayout, ToolTurnsAnImageAndAFailureReadTheSameThroughTheRows) {
  ClaudeHome h;
  std::filesystem::copy(kFixtures / "tools/projects", h.dir / "projects", std::filesystem::copy_options::recursive);
  const std::string sid = "11111111-2222-4333-8444-555555555555", project = "/tmp/rvr110/project";
  auto file = find_session_jsonl(h.dir / "projects", project, sid);
  ASSERT_TRUE(file.ok() && *file);
  auto store = read_claude_chain_messages(**file);
  auto provider = ClaudeCodeProvider().read_messages(sid, project);
  ASSERT_TRUE(store.ok() && provider.ok());
  ASSERT_EQ(provider->size(), store->size());
  std::vector<std::string> roles;
  for (size_t i = 0; i < store->size(); ++i) {
    const auto& s = (*store)[i];
    const auto& p = (*provider)[i];
    SCOPED_TRACE(s.content);
    EXPECT_EQ(p.role, s.role);
    EXPECT_EQ(p.content, s.content);
    EXPECT_EQ(p.content.find("未读的记录"), std::string::npos);
    ASSERT_EQ(p.parts.has_value(), s.parts.has_value());
    if (s.parts) {
      ASSERT_EQ(p.parts->size(), s.parts->size());
      for (size_t k = 0; k < s.parts->size(); ++k) {
        EXPECT_EQ((*p.parts)[k].kind, (*s.parts)[k].kind);
        EXPECT_EQ((*p.parts)[k].text, (*s.parts)[k].text);
        EXPECT_EQ((*p.parts)[k].path, (*s.parts)[k].path);
        EXPECT_EQ((*p.parts)[k].media_type, (*s.parts)[k].media_type);
      }
    }
    roles.push_back(s.role + (s.role == "human" ? ": " + s.content : ""));
  }
  EXPECT_EQ(roles, (std::vector<std::string>{
                       "human: run-bash: echo hi there", "assistant", "assistant", "human: think: deep thoughts",
                       "assistant", "system", "human: look at this", "assistant", "human: this will fail", "error",
                       "human: read the file dot.png with the Read tool", "assistant",
                       "human: call-tool: Read {\"file_path\":\"/tmp/rvr110/project/dot.png\"}", "assistant",
                       "assistant",
                       "human: call-tool: Write {\"file_path\":\"/tmp/rvr110/project/a.txt\",\"content\":\"one\\n\"}",
                       "assistant", "assistant",
                       "human: call-tool: Edit "
                       "{\"file_path\":\"/tmp/rvr110/project/a.txt\",\"old_string\":\"one\",\"new_string\":\"two\"}",
                       "assistant", "assistant",
                       "human: call-tool: TodoWrite "
                       "{\"todos\":[{\"content\":\"x\",\"status\":\"pending\",\"activeForm\":\"doing x\"}]}",
                       "assistant", "assistant",
                       "human: call-tool: Task "
                       "{\"description\":\"sub\",\"prompt\":\"say sub hello\",\"subagent_type\":\"general-purpose\"}",
                       "assistant", "assistant", "assistant"}));
  // The attached image: the words, then the picture saved where the page can show it.
  const auto& attached = (*provider)[6];
  ASSERT_TRUE(attached.parts.has_value());
  ASSERT_EQ(attached.parts->size(), 2u);
  EXPECT_EQ((*attached.parts)[0].kind, "text");
  EXPECT_EQ((*attached.parts)[0].text, "look at this");
  EXPECT_EQ((*attached.parts)[1].kind, "image");
  EXPECT_EQ((*attached.parts)[1].media_type, "image/png");
  EXPECT_EQ(test::read_text((*attached.parts)[1].path).substr(1, 3), "PNG");
  EXPECT_EQ((*provider)[9].content,
            "API Error: 400 usage limit reached for this key\n\nIf other sessions work and this one keeps failing, "
            "start a new session.");
}

// Transcripts Claude Code wrote today (tests/fixtures/claude_code/today):
// each reads the same through every provider row as through the store's
// reader, and each row's count is the reader's.
TEST(ClaudeLayout, TodaysTranscriptsReadTheSameThroughEveryRow) {
  ClaudeHome h;
  std::filesystem::copy(kFixtures / "today/projects", h.dir / "projects", std::filesystem::copy_options::recursive);
  ClaudeCodeProvider p;
  struct Case {
    std::string project, sid;
    std::vector<std::pair<std::string, std::string>> shown;
  };
  const std::vector<Case> cases = {
      {"/tmp/fx/interactive", "ddcc6eb1-624a-4c89-a9fe-4b65d1a1554a",
       {{"human", "kiwi one"}, {"assistant", "standin reply: kiwi one"}, {"human", "kiwi two"},
        {"assistant", "standin reply: kiwi two"}}},
      {"/tmp/fx/headless", "52172835-f244-4a8b-8cbb-71ff33c20bcf",
       {{"human", "lemon one"}, {"assistant", "standin reply: lemon one"}}},
      // A run that never reached the model: the prompt, then the agent's failure.
      {"/tmp/fx/failed", "259fd91f-f40f-481a-8ba2-a7b47af00a86",
       {{"human", "mango fails"},
        {"error", "API Error: Connection refused — a firewall or proxy may be blocking it (ECONNREFUSED)"}}},
      {"/tmp/fx/two", "3c710a4d-53ac-4c1f-9af9-576b09ff8197",
       {{"human", "banana one from terminal B"}, {"assistant", "standin reply: banana one from terminal B"}}},
      {"/tmp/fx/two", "22cfd0cd-bda3-45fa-9bd0-532c6f601c81",
       {{"human", "apple two"}, {"assistant", "standin reply: apple two"}}},
      {"/tmp/fx/idle", "2b3025ce-c6c0-4ea3-8630-e3b1e095b5b9",
       {{"human", "cherry two after the pause"}, {"assistant", "standin reply: cherry two after the pause"}}},
  };
  for (const auto& c : cases) {
    auto file = find_session_jsonl(h.dir / "projects", c.project, c.sid);
    ASSERT_TRUE(file.ok() && *file) << c.sid;
    auto store = read_claude_chain_messages(**file);
    auto provider = p.read_messages(c.sid, c.project);
    ASSERT_TRUE(store.ok() && provider.ok()) << c.sid;
    std::vector<std::pair<std::string, std::string>> got, through_provider;
    for (const auto& m : *store) got.emplace_back(m.role, m.content);
    for (const auto& m : *provider) through_provider.emplace_back(m.role, m.content);
    EXPECT_EQ(got, c.shown) << c.sid;
    EXPECT_EQ(through_provider, c.shown) << c.sid;
    std::uint64_t messages = 0;
    for (const auto& m : c.shown) messages += m.first == "human" || m.first == "assistant";
    EXPECT_EQ(p.count_messages(c.sid, c.project).value(), messages) << c.sid;
    EXPECT_EQ(count_transcript_messages(**file)->messages, messages) << c.sid;
    // The full listing's row of the transcript (the project listing shows a
    // /clear chain as one row: ClaudeRowsAgree reads those).
    auto listed = p.list_all_sessions();
    ASSERT_TRUE(listed.ok());
    auto row = std::find_if(listed->begin(), listed->end(), [&](const CliSession& s) { return s.id == c.sid; });
    ASSERT_NE(row, listed->end()) << c.sid;
    EXPECT_EQ(row->message_count, messages) << c.sid;
    EXPECT_EQ(row->project_path, c.project);
  }
}
