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
    EXPECT_EQ(refused.error().text().shown(words_for_test()),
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
  // The listing counts what the reader shows: no info, no empty reply.
  EXPECT_EQ((*listed)[1].message_count, 4u);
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
  EXPECT_EQ(p.read_messages("nobody", "").error().text().shown(words_for_test()), "未找到: Gemini 会话 'nobody' 未找到");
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
  // What the reader shows is searched: the notice Gemini CLI only put on
  // its screen ("info") is none of the conversation.
  ASSERT_EQ(hits->size(), 1u);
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
  ASSERT_TRUE(rows.ok()) << rows.error().text().shown(words_for_test());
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
  ASSERT_TRUE(msgs.ok()) << msgs.error().text().shown(words_for_test());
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

namespace {

const std::string kCompressedSid = "bc18b408-b747-4300-9fb7-9cf572cb1d07";
const std::string kCompressedProject = "/tmp/ro-gem/project";
const auto kCompressedChat = stdfs::path("tmp/project/chats/session-2026-12-17T02-50-bc18b408.jsonl");

// The chat Gemini CLI wrote interactively against the stand-in API: a turn,
// a turn whose reply grew (thought, text, then a list_directory call and its
// result, one id written three times), a third turn, /compress, a fourth.
void copy_compressed_chat(GeminiStore& h) {
  stdfs::copy(stdfs::path(BRINVEL_SOURCE_DIR) / "tests/fixtures/gemini/compress", h.dir / "gem",
              stdfs::copy_options::recursive);
}

std::vector<std::pair<std::string, std::string>> roles_and_texts(const std::vector<CliMessage>& msgs) {
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& m : msgs) got.emplace_back(m.role, m.content);
  return got;
}

}  // namespace

// Every row reading the chat gives the same turns: the reply once with its
// tool call, the compression as a separator (its summary and the agent's
// canned acknowledgement are no turns, the copies of the newest turns are
// not read twice), and each reply's tokens.
TEST(Gemini, AChatWithAToolCallAndACompressionReadsOnceThroughEveryRow) {
  GeminiStore h;
  copy_compressed_chat(h);
  GeminiProvider p;
  const std::vector<std::pair<std::string, std::string>> want = {
      {"human", "first gemini turn about otter"},
      {"assistant", "pong from stand-in"},
      {"human", "otterlist: show what is in this folder"},
      {"assistant", "Listing the folder.\n[Tool: list_directory (success)]"},
      {"assistant", "pong from stand-in"},
      {"human", "third turn about walrus"},
      {"assistant", "pong from stand-in"},
      {"system", std::string(kGeminiCompressionSeparator)},
      {"human", "fourth turn after compress about seal"},
      {"assistant", "pong from stand-in"},
  };
  auto msgs = p.read_messages(kCompressedSid, kCompressedProject);
  ASSERT_TRUE(msgs.ok()) << msgs.error().text();
  EXPECT_EQ(roles_and_texts(*msgs), want);
  const std::uint64_t turns = want.size() - 1;
  EXPECT_EQ(*p.count_messages(kCompressedSid, kCompressedProject), turns);
  auto rows = p.list_sessions(kCompressedProject);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].id, kCompressedSid);
  EXPECT_EQ((*rows)[0].message_count, turns);
  EXPECT_EQ((*rows)[0].title, std::optional<std::string>("first gemini turn about otter"));
  auto all = p.list_all_sessions_with_hints({});
  ASSERT_TRUE(all.ok() && all->size() == 1u);
  EXPECT_EQ((*all)[0].message_count, turns);
  EXPECT_EQ(*p.detect_latest_session(kCompressedProject), std::optional<std::string>(kCompressedSid));

  // The summary is the model's words ("pong from stand-in"), and the
  // acknowledgement Gemini CLI writes is nobody's turn: neither is found.
  auto canned = search_gemini_chats(h.dir / "gem/tmp", "thanks for the additional context", 10, HitForm::Record);
  ASSERT_TRUE(canned.ok());
  EXPECT_TRUE(canned->empty());
  auto walrus = search_gemini_chats(h.dir / "gem/tmp", "walrus", 10, HitForm::Record);
  ASSERT_TRUE(walrus.ok());
  auto found = search_records(std::move(*walrus));
  ASSERT_EQ(found.size(), 1u);
  // The hit names the session as the listing's row does, at the time of
  // the message in the listing's form.
  EXPECT_EQ(found[0].session_id, (*rows)[0].id);
  EXPECT_EQ(found[0].project_path, (*rows)[0].project_path);
  EXPECT_EQ(found[0].title, (*rows)[0].title);
  EXPECT_EQ(found[0].timestamp, local_time_of_record("2026-12-17T02:50:45.599Z"));
  // A tool call is found as the reader shows it, the compaction's summary
  // (the model's words, copied) only where the turn itself stands.
  auto tool = search_gemini_chats(h.dir / "gem/tmp", "otterlist", 10, HitForm::Record);
  ASSERT_TRUE(tool.ok());
  EXPECT_EQ(tool->size(), 1u);

  auto md = p.export_markdown(kCompressedSid, kCompressedProject);
  ASSERT_TRUE(md.ok());
  EXPECT_NE(md->find("[Tool: list_directory (success)]"), std::string::npos);
  EXPECT_EQ(md->find("Got it."), std::string::npos);

  // Each reply's {input, output, cached, thoughts}; thoughts bill as output.
  ASSERT_TRUE((*msgs)[3].token_usage);
  EXPECT_EQ((*msgs)[3].token_usage->input_tokens, 11214u);
  EXPECT_EQ((*msgs)[3].token_usage->output_tokens, 9u);
  EXPECT_EQ((*msgs)[3].token_usage->cache_read_tokens, std::optional<std::uint64_t>(5));
  auto sum = p.token_usage(kCompressedSid, kCompressedProject);
  ASSERT_TRUE(sum.ok() && sum->has_value());
  EXPECT_EQ((*sum)->input_tokens, 11181u + 11214u + 11304u + 11333u + 11247u);
  EXPECT_EQ((*sum)->output_tokens, 3u + 9u + 3u + 3u + 3u);
}

// The records the agent writes are each read or declared: the real chat
// ends with no note, and a record of a kind nobody named is counted and
// said at the end of the conversation, the conversation read as before.
TEST(Gemini, RecordsOfAKindNobodyNamedAreCountedAndSaid) {
  struct Case {
    const char* what;
    std::vector<std::string> planted;
    std::optional<std::string> note;
  } cases[] = {
      {"as written", {}, std::nullopt},
      {"a message type of a later release",
       {R"({"id":"p1","timestamp":"2026-12-17T02:51:03.000Z","type":"memory","content":"planted kept"})"},
       "── 未读的记录 1 条（message/memory ×1） ──"},
      {"notices the command line showed on its screen",
       {R"({"id":"p2","timestamp":"2026-12-17T02:51:03.000Z","type":"warning","content":"planted warning"})",
        R"({"id":"p3","timestamp":"2026-12-17T02:51:04.000Z","type":"info","content":"planted info"})"},
       std::nullopt},
      {"a record form of a later release",
       {R"({"$branch":{"from":"x"}})", R"({"$branch":{"from":"y"}})"},
       "── 未读的记录 2 条（? ×2） ──"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GeminiStore h;
    copy_compressed_chat(h);
    auto file = h.dir / "gem" / kCompressedChat;
    std::string text = brinvel::testing::read_text(file);
    for (const auto& line : c.planted) text += line + "\n";
    put(file, text);
    auto msgs = GeminiProvider().read_messages(kCompressedSid, kCompressedProject);
    ASSERT_TRUE(msgs.ok());
    ASSERT_FALSE(msgs->empty());
    const bool noted = msgs->back().role == "system" && msgs->back().content != kGeminiCompressionSeparator;
    EXPECT_EQ(noted ? std::optional<std::string>(msgs->back().content) : std::nullopt, c.note);
    EXPECT_EQ(msgs->size(), c.note ? 11u : 10u);
    // Nor does a search find what the reader does not show.
    auto planted = search_gemini_chats(h.dir / "gem/tmp", "planted", 10, HitForm::Record);
    ASSERT_TRUE(planted.ok());
    EXPECT_TRUE(planted->empty());
  }
}

// How the agent changes messages already written: parts arriving later as
// updates, a result patched into a tool call, a rewind, a new order, and a
// removal that is no compression; and its failures read as failures.
TEST(Gemini, PatchesRewindsAndFailuresOfTheJsonLinesLayout) {
  const std::string head = R"({"sessionId":"s-1","projectHash":"h","startTime":"2026-12-17T02:50:27.915Z","kind":"main"})";
  auto user = [](const std::string& id, const std::string& text) {
    return R"({"id":")" + id + R"(","type":"user","content":[{"text":")" + text + R"("}]})";
  };
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::vector<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"updates give a reply its text and tool call",
       {user("u1", "hi"), R"({"id":"g1","type":"gemini","content":""})",
        R"({"$patch":{"updates":[{"id":"g1","content":[{"text":"grown"}]}]}})",
        R"({"$patch":{"id":"g1","content":"grown twice"}})"},
       {{"human", "hi"}, {"assistant", "grown twice"}}},
      {"a rewind drops the turns from its message on",
       {user("u1", "one"), user("u2", "two"), R"({"id":"g2","type":"gemini","content":"two's reply"})",
        R"({"$rewindTo":"u2"})", user("u3", "three")},
       {{"human", "one"}, {"human", "three"}}},
      {"a new order",
       {user("u1", "one"), user("u2", "two"), R"({"$patch":{"orderIds":["u2","u1"]}})"},
       {{"human", "two"}, {"human", "one"}}},
      {"a removal without a new history is no compression",
       {user("u1", "one"), R"({"$set":{"lastUpdated":"x"}})", user("u2", "two"), R"({"$set":{"lastUpdated":"y"}})",
        R"({"$patch":{"removeIds":["u1"]}})"},
       {{"human", "two"}}},
      {"the agent's failure",
       {user("u1", "one"), R"({"id":"e1","type":"error","content":"[API Error: connect ECONNREFUSED 127.0.0.1:9]"})"},
       {{"human", "one"}, {"error", "[API Error: connect ECONNREFUSED 127.0.0.1:9]"}}},
      {"a patch or a removal naming a message never written changes nothing",
       {user("u1", "one"), R"({"$patch":{"updates":[{"id":"nope","content":"ghost"}]}})",
        R"({"$patch":{"id":"nope","content":"ghost"}})", R"({"$patch":{"removeIds":["nope"]}})"},
       {{"human", "one"}}},
      {"two compressions in a row, each a separator",
       {user("u1", "one"), R"({"id":"g1","type":"gemini","content":"one's reply"})", R"({"$set":{"lastUpdated":"a"}})",
        user("s1", "summary one"), R"({"id":"k1","type":"gemini","content":[{"text":"Got it."}]})", user("c1", "one"),
        R"({"id":"c2","type":"gemini","content":[{"text":"one's reply"}]})", R"({"$patch":{"removeIds":["u1","g1"]}})",
        R"({"$set":{"lastUpdated":"b"}})", R"({"id":"i1","type":"info","content":""})", R"({"$set":{"lastUpdated":"c"}})",
        user("s2", "summary two"), R"({"id":"k2","type":"gemini","content":[{"text":"Got it."}]})", user("c3", "one"),
        R"({"id":"c4","type":"gemini","content":[{"text":"one's reply"}]})",
        R"({"$patch":{"removeIds":["s1","k1","c1","c2"]}})"},
       {{"human", "one"},
        {"assistant", "one's reply"},
        {"system", std::string(kGeminiCompressionSeparator)},
        {"system", std::string(kGeminiCompressionSeparator)}}},
      {"a tool call that failed",
       {user("u1", "run it"),
        R"({"id":"g1","type":"gemini","content":"Running.","toolCalls":[{"id":"t1","name":"run_shell_command","status":"error","result":[{"functionResponse":{"id":"t1","name":"run_shell_command","response":{"error":"exit 1"}}}]}]})"},
       {{"human", "run it"}, {"assistant", "Running.\n[Tool: run_shell_command (error)]"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GeminiStore h;
    std::vector<std::string> lines{head};
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    put_lines(h.dir / "gem/tmp/p/chats/session-2026-12-17T02-50-s.jsonl", lines);
    auto msgs = GeminiProvider().read_messages("s-1", "");
    ASSERT_TRUE(msgs.ok()) << msgs.error().text();
    EXPECT_EQ(roles_and_texts(*msgs), c.want);
  }
}
