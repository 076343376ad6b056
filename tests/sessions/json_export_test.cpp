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
  EXPECT_EQ(export_session_json(w.db, "nope", single.string()).error().text(), "会话 'nope' 不存在");

  auto folder = w.dir / "all.json";
  auto r = export_folder_sessions_json(w.db, "/p", folder.string());
  ASSERT_TRUE(r.ok()) << r.error().text();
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
    ASSERT_TRUE(imported.ok()) << imported.error().text();
    EXPECT_EQ(imported->success, 1u);
    auto row = db_get_session(w.db, imported->imported_ids[0]);
    ASSERT_TRUE(row.ok() && *row);
    EXPECT_EQ((*row)->project_path, "/q");
    EXPECT_EQ((*row)->color, "#123456");
    auto lines = testing::read_lines(w.folder("/q") / (*(*row)->claude_session_id + ".jsonl"));
    EXPECT_EQ(lines.size(), 2u);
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

  // An unreadable second file fails the call after the first file's sessions are in.
  auto before = db_list_sessions(w.db)->size();
  auto bad = import_sessions(w.db, {bare.string(), (w.dir / "missing.json").string()}, std::nullopt);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text().rfind("读取文件 " + (w.dir / "missing.json").string() + " 失败: ", 0), 0u);
  EXPECT_EQ(db_list_sessions(w.db)->size(), before + 1);
}

}  // namespace
}  // namespace brinvel::sessions_test
