// The session JSON export file and its import.
#include "fixture.h"
#include "sessions/json_export.h"

namespace brinvel::sessions_test {
namespace {

using namespace sessions;

std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(JsonExport, SingleAndFolderFilesThenImport) {
  World w;
  w.transcript("/p", "c1",
               {user("u", std::nullopt, "t", "hi"), assistant("a", "u", "t", "yo")});
  testing::write_text(w.folder("/p") / "c1.jsonl",
                      testing::read_text(w.folder("/p") / "c1.jsonl") + "not json\n");
  auto bound = w.session("bound", "/p", std::string("c1"));
  auto unbound = w.session("unbound", "/p", std::nullopt);
  auto lost = w.session("lost", "/p", std::string("gone"));
  UpdateSessionInput colour;
  colour.color = "#123456";
  ASSERT_TRUE(update_session_field(w.db, bound, colour).ok());

  auto single = w.dir / "one.json";
  ASSERT_TRUE(export_session_json(w.db, bound, single.string()).ok());
  auto text = testing::read_text(single);
  EXPECT_NE(text.back(), '\n');
  auto j = Json::parse(text);
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"version", "export_tool", "export_time", "session", "messages", "stats"}));
  EXPECT_EQ(j["messages"].size(), 2u);
  EXPECT_EQ(j["stats"], Json::parse(R"({"message_count":2,"human_count":1,"assistant_count":1})"));
  EXPECT_EQ(export_session_json(w.db, "nope", single.string()).error().text().shown(words_for_test()), "会话 'nope' 不存在");

  auto folder = w.dir / "all.json";
  auto r = export_folder_sessions_json(w.db, "/p", folder.string());
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  EXPECT_EQ(r->total, 3u);
  EXPECT_EQ(r->exported, 3u);
  EXPECT_EQ(r->skipped, 1u);  // the session whose transcript is gone is included and counted as skipped
  auto f = Json::parse(testing::read_text(folder));
  EXPECT_EQ(keys_of(f), (std::vector<std::string>{"version", "export_tool", "export_time", "project_path",
                                                  "session_count", "sessions"}));
  (void)unbound;
  (void)lost;

  // Import twice into another project: independent copies with their transcripts.
  for (int round = 0; round < 2; ++round) {
    auto imported = import_sessions(w.db, {single.string()}, std::string("/q"));
    ASSERT_TRUE(imported.ok()) << imported.error().text().shown(words_for_test());
    EXPECT_EQ(imported->success, 1u);
    auto row = db_get_session(w.db, imported->imported_ids[0]);
    ASSERT_TRUE(row.ok() && *row);
    EXPECT_EQ((*row)->project_path, "/q");
    EXPECT_EQ((*row)->color, "#123456");
    auto lines = testing::read_lines(w.folder("/q") / (*(*row)->claude_session_id + ".jsonl"));
    EXPECT_EQ(lines.size(), 2u);
    // The user's prompts, private as the agent keeps its own transcripts, whatever the umask.
    EXPECT_EQ(testing::mode_of(w.folder("/q") / (*(*row)->claude_session_id + ".jsonl")), 0600u);
  }
  EXPECT_EQ(db_list_sessions_by_provider(w.db, "claude-code")->size(), 5u);

  // A root without "session" is the session itself; no messages means no transcript.
  auto bare = w.dir / "bare.json";
  testing::write_text(bare, R"({"provider_id":"codex"})");
  auto b = import_sessions(w.db, {bare.string()}, std::nullopt);
  ASSERT_TRUE(b.ok());
  auto row = *db_get_session(w.db, b->imported_ids[0]);
  EXPECT_EQ(row->title, "导入的会话");
  EXPECT_EQ(row->provider_id, "codex");

  // An unreadable second file fails the call before the first file's sessions are in.
  auto before = db_list_sessions(w.db)->size();
  auto bad = import_sessions(w.db, {bare.string(), (w.dir / "missing.json").string()}, std::nullopt);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text().shown(words_for_test()).rfind("读取文件 " + (w.dir / "missing.json").string() + " 失败: ", 0), 0u);
  EXPECT_EQ(db_list_sessions(w.db)->size(), before);
}

// A file naming a project folder that cannot be one is refused whole, naming
// the session and why, before any row or transcript is written: nothing lands
// outside the folder the session names, and the file can be mended and sent again.
TEST(JsonExport, AnImportNamingABadProjectFolderWritesNothing) {
  World w;
  const auto a_file = w.dir / "a-file";
  testing::write_text(a_file, "x");
  struct Case {
    std::string project;
    const char* why;
  };
  const Case cases[] = {{"../../../tmp/evil", "路径必须是绝对路径"},
                        {std::string("/tmp/a\0b", 8), "路径中含有 NUL 字符"},
                        {"/tmp/x/../../etc", "项目路径不能含有 “..”"},
                        {a_file.string(), "这里需要一个文件夹"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Json file = Json::object();
    file["sessions"] = Json::array();
    for (const std::string& project : {std::string("/fine"), c.project})
      file["sessions"].push_back(
          {{"session", {{"title", "t"}, {"project_path", project}}},
           {"messages", Json::array({{{"type", "user"}, {"message", {{"role", "user"}, {"content", "hi"}}}}})}});
    auto path = w.dir / "in.json";
    testing::write_text(path, file.dump());
    const auto before = db_list_sessions(w.db)->size();
    auto r = import_sessions(w.db, {path.string()}, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), "INVALID_INPUT");
    EXPECT_NE(r.error().text().shown(words_for_test()).find("第 2 个会话的 project_path 不可用，未导入任何会话: "), std::string::npos)
        << r.error().text().shown(words_for_test());
    EXPECT_NE(r.error().text().shown(words_for_test()).find(c.why), std::string::npos) << r.error().text().shown(words_for_test());
    EXPECT_EQ(db_list_sessions(w.db)->size(), before);
    EXPECT_TRUE(stdfs::is_empty(w.projects)) << "a transcript was written";
  }
  // The caller's own project replaces the file's: the same file then imports.
  auto r = import_sessions(w.db, {(w.dir / "in.json").string()}, std::string("/q"));
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  EXPECT_EQ(r->success, 2u);
}

// Every other text of a session in the file refuses a NUL too: the title is
// stored, the agent's arguments become its argv and the agent's id picks the
// program, each cut at the NUL. The file is refused whole, naming the session
// and the member.
TEST(JsonExport, AnImportWithANulInAnyTextOfASessionWritesNothing) {
  World w;
  for (const char* member : {"title", "provider_id", "cli_args", "color"}) {
    SCOPED_TRACE(member);
    Json file = Json::object();
    file["sessions"] = Json::array();
    file["sessions"].push_back({{"session", {{"title", "fine"}, {"project_path", "/fine"}}}});
    Json second = {{"title", "t"}, {"project_path", "/fine"}};
    second[member] = std::string("a\0--b", 5);
    file["sessions"].push_back({{"session", second},
                                {"messages", Json::array({{{"type", "user"}, {"message", {{"content", "hi"}}}}})}});
    auto path = w.dir / "nul.json";
    testing::write_text(path, file.dump());
    const auto before = db_list_sessions(w.db)->size();
    auto r = import_sessions(w.db, {path.string()}, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().shown(words_for_test()).find(std::string("第 2 个会话的 ") + member + " 中含有 NUL 字符 (U+0000)，已拒绝，未导入任何会话"),
              std::string::npos)
        << r.error().text().shown(words_for_test());
    EXPECT_EQ(db_list_sessions(w.db)->size(), before);
    EXPECT_TRUE(stdfs::is_empty(w.projects)) << "a transcript was written";
  }
}

}  // namespace
}  // namespace brinvel::sessions_test
