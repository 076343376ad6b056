// The sync file's reading rules: what makes a document invalid, what a
// missing member reads as, and what the writer leaves out.
#include <gtest/gtest.h>

#include "sync/format.h"

namespace brinvel::sync {
namespace {

// The whole scope member, without outer braces, so that doc can splice it into the manifest. All
// eight flags stand here because a scope that lacks one is refused. Snippets and sessions are
// false, yet the tests below still read those sections: the reader goes by what data holds, not by
// these flags.
const char* kScope =
    R"("scope":{"settings":true,"api_profiles":true,"snippets":false,"sessions":false,"project_memories":false,)"
    R"("claude_config":false,"claude_settings":false,"claude_credentials":false})";

// Both arguments go in as raw JSON. The text in manifest_extra lands just before the scope member,
// so it must end with its own comma, as `"unknown":true,` does; data must be a complete value.
std::string doc(const std::string& data, const std::string& manifest_extra = "") {
  return std::string(R"({"manifest":{"version":1,"app_version":"6.0.3","device_name":"box","exported_at":"2024-05-01T10:00:00",)") +
         manifest_extra + kScope + R"(},"data":)" + data + "}";
}

// The record texts stop before their closing brace, so a case can append members and must then
// close the object itself. This one omits key_auth_type, auth_type and workspace_id, whose
// defaults are tested below.
const char* kProfile =
    R"({"id":"p","name":"n","provider":"x","api_key":"k","base_url":"u","is_active":false,"tool_id":"codex",)"
    R"("model":"m","use_proxy":false,"created_at":"c","updated_at":"u")";
// Lacks model, which the reader requires: closed as it stands it is refused, so a valid session
// must append one.
const char* kSession =
    R"({"id":"s","title":"t","is_favorite":false,"status":"closed","provider_id":"codex","has_memory":false,)"
    R"("created_at":"c","updated_at":"u")";
// Leaves use_count to each case, since having it here too would put the member in the record
// twice.
const char* kSnippet =
    R"({"id":"n","title":"t","content":"c","category":"g","is_template":false,"variables":[],"created_at":"c",)"
    R"("updated_at":"u")";
const char* kMemory =
    R"({"id":"m","project_path":"/p","title":"t","content":"c","category":"g","is_auto":false,"created_at":"c",)"
    R"("updated_at":"u")";

// Each case must fail for its own reason, so the refusal has to contain the word that points at
// the fault.
TEST(SyncFormat, InvalidDocumentsAreRefusedWhole) {
  struct Case {
    const char* what;
    std::string text;
    const char* names;  // a word the refusal must contain
  };
  const Case cases[] = {
      {"no manifest", R"({"data":{}})", "manifest"},
      {"scope flag missing",
       R"({"manifest":{"version":1,"app_version":"a","device_name":"d","exported_at":"e","scope":{"settings":true}},"data":{}})",
       "api_profiles"},
      {"pair of one", doc(R"({"settings":[["a"]]})"), "settings[0]"},
      {"pair of three", doc(R"({"settings":[["a","b","c"]]})"), "settings[0]"},
      {"pair value a number", doc(R"({"settings":[["a",1]]})"), "string"},
      {"workspace null", doc(std::string(R"({"api_profiles":[)") + kProfile + R"(,"workspace_id":null}]})"),
       "workspace_id"},
      {"session without model", doc(std::string(R"({"sessions":[)") + kSession + "}]}"), "model"},
      {"use_count fractional", doc(std::string(R"({"snippets":[)") + kSnippet + R"(,"use_count":3.5}]})"),
       "use_count"},
      {"use_count too large", doc(std::string(R"({"snippets":[)") + kSnippet + R"(,"use_count":2147483648}]})"),
       "use_count"},
      {"use_count text", doc(std::string(R"({"snippets":[)") + kSnippet + R"(,"use_count":"3"}]})"), "use_count"},
      {"tags an array", doc(std::string(R"({"project_memories":[)") + kMemory + R"(,"tags":["a"]}]})"), "tags"},
      {"member twice", doc(R"({"settings":[],"settings":[]})"), "duplicate"},
      // A broken text says where it goes wrong, never in the parser's words.
      {"cut short", "{\n  \"manifest\": ", "不是有效的 JSON：第 2 行第 15 列"},
      // A NUL in a setting's name or value, or anywhere in a Claude file
      // carried whole, is refused naming where it stands.
      {"setting name with a NUL", doc(R"({"settings":[["a\u0000b","v"]]})"),
       "data.settings[0][0]: 文本中含有 NUL 字符"},
      {"setting value with a NUL", doc(R"({"settings":[["a","v\u0000"]]})"), "data.settings[0][1]: 文本中含有 NUL 字符"},
      {"Claude settings with a NUL", doc(R"({"claude_settings_json":{"env":{"X":"a\u0000b"}}})"),
       "data.claude_settings_json: 文本中含有 NUL 字符 (U+0000)，已拒绝，未做任何操作（字段 `env.X`）"},
      {"trailing text", doc("{}") + " x", ""},
      {"byte-order mark", "\xEF\xBB\xBF" + doc("{}"), ""},
  };
  for (const auto& c : cases) {
    auto r = deserialize_sync_export_data(c.text);
    ASSERT_FALSE(r.ok()) << c.what;
    // An empty names is found in any string, so those cases check only that the document is
    // refused.
    EXPECT_NE(r.error().text().shown(words_for_test()).find(c.names), std::string::npos) << c.what << ": " << r.error().text().shown(words_for_test());
  }
}

TEST(SyncFormat, MissingMembersTakeTheirDefaultsAndUnknownOnesAreIgnored) {
  std::string text = doc(std::string(R"({"extra":1,"api_profiles":[)") + kProfile + R"(,"zz":1}],"sessions":[)" +
                             kSession + R"(,"model":"m","color":null}],"snippets":[)" + kSnippet +
                             R"(,"use_count":3}],"claude_settings_json":null,"claude_config_json":{}})",
                         R"("unknown":true,)");
  // A manifest version other than 1 is read without complaint.
  text.replace(text.find(R"("version":1)"), 11, R"("version":7)");
  auto r = deserialize_sync_export_data(text);
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  EXPECT_EQ(r->manifest.version, 7u);
  const auto& p = r->data.api_profiles->at(0);
  EXPECT_EQ(p.key_auth_type, "auto");
  EXPECT_EQ(p.auth_type, "api_key");
  EXPECT_EQ(p.workspace_id, "local");
  EXPECT_FALSE(p.oauth_payload);
  const auto& s = r->data.sessions->at(0);
  EXPECT_FALSE(s.is_locked);
  EXPECT_FALSE(s.color);
  EXPECT_EQ(s.workspace_id, "local");
  EXPECT_TRUE(r->data.snippets->at(0).variables.empty());
  // A null section reads as absent, while the empty object below is kept as a value.
  EXPECT_FALSE(r->data.claude_settings_json);
  ASSERT_TRUE(r->data.claude_config_json);
  EXPECT_TRUE(r->data.claude_config_json->is_object());
  // Absent, not empty, although the scope flag for settings is true. An overwrite relies on the
  // difference: it leaves alone a table the file does not carry.
  EXPECT_FALSE(r->data.settings);
  EXPECT_FALSE(r->data.project_memories);
}

TEST(SyncFormat, WriterLeavesAbsentSectionsOutAndWritesNullForEmptyRecordMembers) {
  SyncExportData d;
  d.manifest.app_version = "6.0.3";
  // Set but empty, so it must be written as [] and not left out like the unset sections.
  d.data.settings = std::vector<std::pair<std::string, std::string>>{};
  sessions::Session s;
  s.id = "s";
  d.data.sessions = std::vector<sessions::Session>{s};
  std::string text = sync_export_to_json(d);
  EXPECT_EQ(text.back(), '}');
  Json j = Json::parse(text);
  EXPECT_EQ(j["data"].size(), 2u);
  EXPECT_TRUE(j["data"]["settings"].is_array());
  EXPECT_FALSE(j["data"].contains("api_profiles"));
  EXPECT_TRUE(j["data"]["sessions"][0]["color"].is_null());
  // Counts every member of a session that has only its id set, so a member added to or dropped
  // from the written record changes this number.
  EXPECT_EQ(j["data"]["sessions"][0].size(), 21u);
  EXPECT_EQ(j["manifest"]["scope"].size(), 8u);
  EXPECT_NE(text.find("\n  \"data\""), std::string::npos);
  // What the writer wrote, the reader takes back.
  EXPECT_TRUE(deserialize_sync_export_data(text).ok());
  EXPECT_EQ(webdav_sync_file_url("https://h/dav"), "https://h/dav/brinvel-sync.json");
}

}  // namespace
}  // namespace brinvel::sync
