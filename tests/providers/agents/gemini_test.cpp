#include <gtest/gtest.h>

#include "base/hash.h"
#include "base/time_text.h"
#include "../helpers.h"
#include "fixtures.h"
#include "providers/gemini/provider.h"
#include "providers/utils.h"

using namespace brinvel;
using namespace brinvel::providers;
using namespace brinvel::test2;

namespace {

const std::string kGeminiProject = "/home/u/proj";

Json chat(const std::string& id, std::vector<std::pair<std::string, std::string>> msgs) {
  Json m = Json::array();
  for (auto& [type, content] : msgs) m.push_back({{"type", type}, {"content", content}, {"timestamp", "2026-01-31T09:05:07Z"}});
  Json j = {{"messages", m}};
  if (!id.empty()) j["sessionId"] = id;
  return j;
}

struct GeminiStore : Home {
  GeminiStore() { env.set("GEMINI_HOME", (dir / "gem").string()); }
  stdfs::path chats(const std::string& project) { return dir / "gem/tmp" / gemini_project_hash(project) / "chats"; }
  stdfs::path add(const std::string& project, const std::string& name, const Json& value, std::time_t mtime) {
    auto p = chats(project) / name;
    put(p, value.dump());
    set_mtime(p, mtime);
    return p;
  }
};

std::time_t local_midnight(int y, int m, int d) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_hour = 0;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

}  // namespace

TEST(Gemini, ProjectHashIgnoresTrailingSlashesAndBlanks) {
  EXPECT_EQ(gemini_project_hash("/home/u/proj/"), gemini_project_hash("/home/u/proj"));
  EXPECT_EQ(gemini_project_hash("  /home/u/proj//  "), gemini_project_hash("/home/u/proj"));
  EXPECT_EQ(gemini_project_hash("/"), hash::sha256_hex("/"));
  EXPECT_EQ(gemini_project_hash("/home/u/proj").size(), 64u);
}

TEST(Gemini, LaunchIsRefusedFromTheRetirementDate) {
  SpawnOptions o;
  o.project_path = "/p";
  o.model = "gemini-2.5-pro";
  o.resume_session_id = "0a1b2c3d-1111";
  o.env_overrides = {{"TERM", "dumb"}, {"K", "v"}};
  GeminiProvider before([] { return local_midnight(2026, 6, 17) + 23 * 3600; });
  auto ok = before.spawn_config(o);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->command, "gemini");
  EXPECT_EQ(ok->args, (std::vector<std::string>{"--model", "gemini-2.5-pro", "--resume", "latest"}));
  EXPECT_EQ(ok->env.at("TERM"), "xterm-256color");
  EXPECT_EQ(ok->env.at("K"), "v");
  EXPECT_EQ(ok->cwd, "/p");
  for (auto day : {local_midnight(2026, 6, 18), local_midnight(2027, 1, 1)}) {
    GeminiProvider after([day] { return day; });
    auto refused = after.spawn_config(o);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text().shown(),
              "Gemini CLI 已于 2026-06-18 停止为消费者提供服务，请改用 Antigravity（agy）。历史 Gemini 会话仍可查看 / 搜索 / "
              "导出。");
  }
  SpawnOptions bare;
  bare.project_path = "/p";
  bare.mode = SpawnMode::WithPrompt;
  bare.initial_prompt = "ignored";
  EXPECT_TRUE(before.spawn_config(bare)->args.empty());
}

TEST(Gemini, ListingReadingAndTitles) {
  GeminiStore s;
  GeminiProvider p;
  std::string long_prompt = repeat("x", 81);
  s.add(kGeminiProject, "session-2026-01-31T09-05-0a1b2c3d.json",
        chat("", {{"info", "hello"},
                  {"user", "  \n"},
                  {"user", long_prompt + "\nsecond"},
                  {"model", "answer"},
                  {"gemini", ""},
                  {"assistant", "more"}}),
        1000);
  s.add(kGeminiProject, "session-b.json", chat("sess-b", {}), 2000);
  put(s.chats(kGeminiProject) / "broken.json", "{not json");
  set_mtime(s.chats(kGeminiProject) / "broken.json", 10);
  put(s.chats(kGeminiProject) / "notes.txt", "{}");

  // The project's own hash folder, with and without a trailing slash.
  auto listed = p.list_sessions(kGeminiProject + "/");
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, "sess-b");  // newest first
  EXPECT_EQ((*listed)[0].message_count, 0u);
  EXPECT_EQ((*listed)[1].id, "session-2026-01-31T09-05-0a1b2c3d");
  EXPECT_EQ((*listed)[1].title, repeat("x", 77) + "...");
  EXPECT_EQ((*listed)[1].message_count, 5u);
  EXPECT_EQ((*listed)[1].project_path, kGeminiProject + "/");
  EXPECT_EQ((*listed)[1].updated_at, time_text::local(1000));

  // Found by the first group of the session's UUID.
  const std::string uuid = "0a1b2c3d-1111-2222-3333-444455556666";
  EXPECT_TRUE(*p.session_exists(uuid, ""));
  EXPECT_EQ(*p.session_state("nothing-here", ""), SessionState::Missing);
  auto msgs = p.read_messages(uuid, "");
  ASSERT_TRUE(msgs.ok());
  // "info" is no dialogue and the empty "gemini" message is skipped.
  ASSERT_EQ(msgs->size(), 4u);
  EXPECT_EQ((*msgs)[1].role, "human");
  EXPECT_EQ((*msgs)[2].role, "assistant");
  EXPECT_EQ((*msgs)[2].content, "answer");
  EXPECT_EQ((*msgs)[3].content, "more");
  EXPECT_EQ((*msgs)[0].timestamp, "2026-01-31T09:05:07Z");
  EXPECT_EQ(*p.count_messages(uuid, ""), 4u);
  EXPECT_EQ(p.read_messages("nobody", "").error().text().shown(), "未找到: Gemini 会话 'nobody' 未找到");
  EXPECT_EQ(*p.detect_latest_session(kGeminiProject), "sess-b");
  EXPECT_EQ(*p.detect_latest_session("/elsewhere"), std::nullopt);
  // A file that does not parse still counts for the newest session, under its stem.
  set_mtime(s.chats(kGeminiProject) / "broken.json", 3000);
  EXPECT_EQ(*p.detect_latest_session("   "), "broken");

  auto md = p.export_markdown(uuid, "/shown/path");
  ASSERT_TRUE(md.ok());
  EXPECT_EQ(md->substr(0, md->find("### ")), "# " + repeat("x", 77) + "...\n\n> **项目路径**: `/shown/path`  \n> **会话 ID**: `" +
                                                   uuid + "`  \n> **消息数**: 4\n\n");
  EXPECT_NE(md->find("### 🤖 Gemini\n\nanswer\n\n"), std::string::npos);
  EXPECT_EQ(p.export_markdown("sess-b", "/x")->substr(0, 17), "# Gemini Session\n");
}

TEST(Gemini, AllProjectsUseTheHintsAndSkipEmptyChats) {
  GeminiStore s;
  GeminiProvider p;
  s.add(kGeminiProject, "a.json", chat("a", {{"user", "hi"}}), 100);
  s.add(kGeminiProject, "empty.json", chat("e", {}), 200);
  s.add("/other", "b.json", chat("b", {{"user", "yo"}}), 300);
  auto all = p.list_all_sessions_with_hints({kGeminiProject + "/", "  "});
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].id, "b");
  EXPECT_EQ((*all)[0].project_path, "");
  EXPECT_EQ((*all)[1].id, "a");
  EXPECT_EQ((*all)[1].project_path, kGeminiProject + "/");
  EXPECT_FALSE((*all)[1].created_at.empty());
  EXPECT_EQ(p.list_all_sessions()->size(), 2u);
}

TEST(Gemini, SearchAndTokenUsage) {
  GeminiStore s;
  GeminiProvider p;
  Json a = chat("a", {{"user", "Find the NEEDLE"}, {"info", "needle in info"}});
  a["tokens"] = {{"promptTokens", 10}, {"candidatesTokens", 4}};
  s.add(kGeminiProject, "a.json", a, 100);
  Json b = chat("b", {{"user", "nothing"}});
  b["usage"] = Json::object();
  b["statistics"] = {{"inputTokens", 3}};
  s.add(kGeminiProject, "b.json", b, 200);

  auto hits = p.search_sessions("needle", 10);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 2u);  // every message type is searched
  EXPECT_EQ((*hits)[0].matched_text, "Find the NEEDLE");
  EXPECT_EQ((*hits)[0].provider_id, "gemini");
  EXPECT_EQ(p.search_sessions("needle", 1)->size(), 1u);

  auto ua = p.token_usage("a", "");
  ASSERT_TRUE(ua.ok() && ua->has_value());
  EXPECT_EQ((*ua)->input_tokens, 10u);
  EXPECT_EQ((*ua)->output_tokens, 4u);
  auto ub = p.token_usage("b", "");
  ASSERT_TRUE(ub->has_value());
  EXPECT_EQ((*ub)->input_tokens, 3u);
  EXPECT_EQ((*ub)->output_tokens, 0u);
  EXPECT_FALSE(p.token_usage("missing", "")->has_value());
}

// The prefilter skips files by their raw bytes; what is found must not change.
TEST(Gemini, SearchFindsWhatTheParsedChatHolds) {
  // A pretty-printed chat larger than the scanner's first read block whose
  // only hit is its last message.
  Json big = chat("big", {});
  for (int i = 0; i < 20000; ++i)
    big["messages"].push_back({{"type", "gemini"}, {"content", "filler line " + std::to_string(i)}});
  big["messages"].push_back({{"type", "user"}, {"content", "the Far needle"}, {"timestamp", "t-far"}});
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // name, raw text
    std::string query;
    size_t limit;
    std::vector<std::string> want;  // matched texts in order
  };
  const std::string two = chat("two", {{"user", "needle one"}, {"gemini", "needle two"}}).dump();
  std::vector<Case> cases = {
      {"hit past the first block", {{"big.json", big.dump(2)}}, "far NEEDLE", 10, {"the Far needle"}},
      {"escaped letter", {{"e.json", R"({"messages":[{"type":"user","content":"a n\u0065edle"}]})"}}, "needle", 10,
       {"a needle"}},
      {"escaped quote", {{"q.json", chat("q", {{"user", R"(say "hi" now)"}}).dump()}}, "\"HI\"", 10, {R"(say "hi" now)"}},
      {"id and keys only", {{"m.json", chat("needle-id", {{"needle", "nothing here"}}).dump()}}, "needle", 10, {}},
      {"key name only", {{"k.json", chat("k", {{"user", "x"}}).dump()}}, "messages", 10, {}},
      {"broken file", {{"b.json", R"({"messages":[{"content":"needle")"}}, "needle", 10, {}},
      {"limit 0", {{"two.json", two}}, "needle", 0, {}},
      {"limit 1", {{"two.json", two}}, "needle", 1, {"needle one"}},
      {"all in order", {{"two.json", two}}, "needle", 10, {"needle one", "needle two"}},
  };
  for (const auto& c : cases) {
    GeminiStore s;
    for (const auto& [name, raw] : c.files) put(s.chats(kGeminiProject) / name, raw);
    auto got = brinvel::test::matched_texts(GeminiProvider(), c.query, c.limit);
    ASSERT_TRUE(got.ok()) << c.what;
    EXPECT_EQ(*got, c.want) << c.what;
  }
  // Files keep their listing order across the parallel scan.
  GeminiStore s;
  for (int i = 0; i < 12; ++i) {
    auto name = "c" + std::to_string(100 + i);
    put(s.chats(kGeminiProject) / (name + ".json"), chat(name, {{"user", "needle " + name}}).dump());
  }
  std::vector<std::string> listed;
  for (const auto& f : all_gemini_session_files()) listed.push_back(f.stem().string());
  auto hits = GeminiProvider().search_sessions("needle", 5);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ((*hits)[i].session_id, listed[i]);
}

TEST(Gemini, IdentityAndCatalogue) {
  GeminiProvider p;
  EXPECT_EQ(p.project_config_filename(), "GEMINI.md");
  EXPECT_FALSE(p.capabilities().mcp_support);
  EXPECT_TRUE(p.capabilities().resume_session);
  auto models = p.models();
  ASSERT_EQ(models.size(), 9u);
  EXPECT_EQ(std::count_if(models.begin(), models.end(), [](const ModelInfo& m) { return m.is_default; }), 1);
  EXPECT_EQ(models[3].id, p.default_model());
  EXPECT_TRUE(models[3].is_default);
  EXPECT_FALSE(p.clone_session("a", "")->has_value());
}

// A chat Gemini CLI 0.61 wrote against a stand-in API, two turns (the second
// by --resume, which also left a file holding only the chat's header): JSON
// lines with {"$set": ...} patches, in tmp/<short name>/chats, the short
// name given by projects.json. It is listed once, read, counted, searched
// and found as the project's latest, the context Gemini CLI injects left out.
TEST(Gemini, ChatsOfTheJsonLinesLayoutAreReadLikeTheOlderOnes) {
  GeminiStore h;
  stdfs::copy(stdfs::path(BRINVEL_SOURCE_DIR) / "tests/fixtures/gemini/jsonl", h.dir / "gem",
              stdfs::copy_options::recursive);
  const std::string sid = "f9c0b16f-9807-40d1-8140-06f952cce04a";
  GeminiProvider p;
  auto rows = p.list_sessions("/work/app");
  ASSERT_TRUE(rows.ok()) << rows.error().text().shown();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].id, sid);
  EXPECT_EQ((*rows)[0].title, std::optional<std::string>("first gemini turn about otter"));
  EXPECT_EQ((*rows)[0].message_count, 4u);
  auto all = p.list_all_sessions_with_hints({});
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].project_path, "/work/app");
  EXPECT_EQ((*all)[0].message_count, 4u);

  auto msgs = p.read_messages(sid, "/work/app");
  ASSERT_TRUE(msgs.ok()) << msgs.error().text().shown();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& m : *msgs) got.emplace_back(m.role, m.content);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"human", "first gemini turn about otter"},
                                                                   {"assistant", "pong from stand-in"},
                                                                   {"human", "second turn about walrus"},
                                                                   {"assistant", "pong from stand-in"}}));
  EXPECT_EQ(*p.count_messages(sid, "/work/app"), 4u);
  EXPECT_EQ(*p.detect_latest_session("/work/app"), std::optional<std::string>(sid));
  auto hits = search_gemini_chats(h.dir / "gem/tmp", "walrus", 10, HitForm::Record);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 1u);
  // The injected context holds words the user never typed.
  auto context = search_gemini_chats(h.dir / "gem/tmp", "setting up the context", 10, HitForm::Record);
  ASSERT_TRUE(context.ok());
  EXPECT_TRUE(context->empty());
}
