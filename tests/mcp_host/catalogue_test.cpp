// What agents see of the server: the tool catalogue with its input schemas
// and argument decoding, the prompts, and the resources read through the backend.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "mcp_host/catalogue.h"
#include "mcp_host/prompts.h"
#include "mcp_host/protocol.h"

namespace brinvel::mcp_host {
namespace {

// Answers every call with one fixed envelope and keeps the tool name and arguments it was given,
// so a test can check what the server forwards, how it words the answer, and that a refused
// request forwarded nothing.
class RecordingBackend : public McpBackend {
 public:
  explicit RecordingBackend(Json envelope) : envelope_(std::move(envelope)) {}
  Result<Json> call(const std::string& tool, const Json& args) override {
    // Recorded whatever the envelope says, so a call answered with a failure still counts as
    // forwarded.
    calls.emplace_back(tool, args);
    return envelope_;
  }
  // Calls in the order they came. It is public so that a test sharing one backend between cases
  // can clear it.
  std::vector<std::pair<std::string, Json>> calls;

 private:
  Json envelope_;
};

// Sends one JSON-RPC request with id 1 through the server's message handler, with no transport in
// between, and hands back the whole reply: the caller picks "result" or "error". When no reply
// comes the test fails, but a null value is returned instead of dereferencing nothing, so the
// caller's lookups still run.
Json rpc(McpServer& server, const std::string& method, Json params = Json::object()) {
  auto reply = handle_message(server, Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}});
  EXPECT_TRUE(reply);
  return reply ? *reply : Json();
}

TEST(McpCatalogue, ListsEveryToolOnceSortedWithSharedSchemas) {
  const auto& router = mcp_tool_router();
  const auto& list = router.sorted_definitions();
  // Stops here when the list is empty, since front(), back() and names[1] below need entries.
  ASSERT_FALSE(list.empty());
  // The sorted view must neither drop nor repeat a registered tool. The sort check below would not
  // notice either, because it accepts equal neighbours.
  ASSERT_EQ(list.size(), router.size());
  std::vector<std::string> names;
  for (const auto& d : list) {
    names.push_back(d["name"]);
    // Exactly the three keys read in this loop: name, description and inputSchema. A further key
    // in a definition fails here.
    EXPECT_EQ(d.size(), 3u) << d["name"];
    EXPECT_FALSE(d["description"].get<std::string>().empty()) << d["name"];
    const auto& s = d["inputSchema"];
    EXPECT_EQ(s["$schema"], kSchemaDialect);
    EXPECT_EQ(s["type"], "object");
    EXPECT_FALSE(s.contains("title"));
    EXPECT_TRUE(tool_name_problems(d["name"].get<std::string>()).empty());
  }
  // The order is that of std::string, byte by byte, so a name comes before any longer name that
  // begins with it.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(names.front(), "add_memory");
  EXPECT_EQ(names[1], "ask_project");
  EXPECT_EQ(names.back(), "write_project_file");
  // Position of a name in the list; a name that is absent gives the list's size.
  auto at = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  // The shorter name comes first, and no other tool sorts between the two.
  EXPECT_EQ(at("get_session") + 1, at("get_session_status"));
  EXPECT_LT(at("browser_recording_clear"), at("browser_recording_get"));

  // A tool without arguments publishes no "properties" at all but still forbids extra keys.
  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(router.find("token_stats")->definition["inputSchema"].dump(),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object","additionalProperties":false})");
  // Tools that take the same arguments publish equal schemas; a field added for one of these must
  // be added for all four, or this fails.
  for (const char* shared : {"open_session", "get_snippet", "switch_api_profile"})
    EXPECT_EQ(router.find(shared)->definition["inputSchema"], router.find("get_session")->definition["inputSchema"]);
  // With all four fields optional, "required" is left out instead of being an empty array. Each
  // field says it is optional in two ways: a null default, and a type list that ends in "null".
  const auto& ls = router.find("list_sessions")->definition["inputSchema"];
  EXPECT_FALSE(ls.contains("required"));
  ASSERT_EQ(ls["properties"].size(), 4u);
  for (const auto& [k, p] : ls["properties"].items()) {
    EXPECT_EQ(p["default"], nullptr) << k;
    EXPECT_EQ(p["type"].back(), "null") << k;
  }
  // An optional field with a real default differs from a nullable one: its type is plain
  // "boolean", so leaving it out means true while an explicit null is refused. The
  // browser_handle_dialog cases of the decoding test show both.
  const auto& dialog = router.find("browser_handle_dialog")->definition["inputSchema"];
  EXPECT_EQ(dialog["properties"]["accept"]["type"], "boolean");
  EXPECT_EQ(dialog["properties"]["accept"]["default"], true);
  const auto& mock = router.find("browser_network_mock")->definition["inputSchema"];
  // The record is described once under "$defs" of the tool's own schema, and the array's items
  // point to it.
  EXPECT_EQ(mock["properties"]["rules"]["items"]["$ref"], "#/$defs/MockRule");
  EXPECT_EQ(mock["$defs"]["MockRule"]["properties"]["status"]["maximum"], 65535);
  // Optional fields of a nested record carry no default, unlike the tool's own fields. This
  // matches the decoding, where an absent field of an item stays absent while an absent top-level
  // field is forwarded as null.
  EXPECT_FALSE(mock["$defs"]["MockRule"]["properties"]["status"].contains("default"));
  // A nested record refuses an undeclared key like the tool's own.
  EXPECT_EQ(mock["$defs"]["MockRule"]["additionalProperties"], false);
  // What a text admits is in the schema: a path's kind, a set of words, an
  // alternative of fields one of which is given.
  const auto& write = router.find("write_project_file")->definition["inputSchema"]["properties"];
  EXPECT_EQ(write["path"]["format"], "folder-path");
  EXPECT_EQ(write["file"]["format"], "project-relative-path");
  EXPECT_EQ(write["content"]["format"], "content");
  EXPECT_EQ(router.find("browser_upload")->definition["inputSchema"]["properties"]["files"]["items"]["format"],
            "file-path");
  // The same four words, in the same order, appear in the message that refuses another action such
  // as "explode".
  EXPECT_EQ(router.find("control_session")->definition["inputSchema"]["properties"]["action"]["enum"],
            Json::array({"continue", "key", "interrupt", "restart"}));
  // Each alternative asks for its field to be present and also not null, so {"intent": null} alone
  // satisfies none of them.
  EXPECT_EQ(router.find("resolve_and_start_task")->definition["inputSchema"]["anyOf"],
            Json::parse(R"([{"properties":{"intent":{"not":{"type":"null"}}},"required":["intent"]},
                            {"properties":{"task_id":{"not":{"type":"null"}}},"required":["task_id"]},
                            {"properties":{"command":{"not":{"type":"null"}}},"required":["command"]}])"));
  // Lookup is exact: no trimming of blanks, no folding of case. The internal resource name is not
  // in the router either, although the backend is called by it.
  EXPECT_EQ(router.find(" list_sessions"), nullptr);
  EXPECT_EQ(router.find("Recent_Projects"), nullptr);
  EXPECT_EQ(router.find("__list_brinvel_resources"), nullptr);
  // Problems are collected, not cut short at the first one: this name yields two.
  EXPECT_EQ(tool_name_problems("-bad name").size(), 2u);
}

// Reads a fixture in binary mode so that no line ending is translated on the way. A file that
// cannot be opened gives an empty string, so callers that need the content must check for that.
std::string fixture_text(const char* name) {
  std::ifstream in(std::string(BRINVEL_SOURCE_DIR) + "/tests/fixtures/mcp/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The schemas agents have been given change only on purpose: the tools/list
// answer is compared byte for byte with the published list generated from the
// declarations (tools/gen_tool_catalogue.py, kept in step by
// script_tool_catalogue_generated), so a change of the router that writes
// the schemas shows here.
TEST(McpCatalogue, ThePublishedListIsTheGeneratedOneByteForByte) {
  auto published = fixture_text("tools_list.json");
  // Tells a missing or empty fixture apart from a real difference in the catalogue.
  ASSERT_FALSE(published.empty());
  McpServer server{"brinvel", std::make_shared<RecordingBackend>(Json())};
  // dump() writes no indentation and no final newline, so the fixture must have neither.
  EXPECT_EQ(rpc(server, "tools/list")["result"].dump(), published);
}

TEST(McpCatalogue, CallsAreDecodedBeforeAnythingIsForwarded) {
  // One backend serves all the cases below; its "data" is what each forwarded call must show in
  // its result.
  auto backend = std::make_shared<RecordingBackend>(Json{{"ok", true}, {"data", Json{{"x", 1}}}});
  McpServer server{"brinvel", backend};
  struct Case {
    std::string tool;
    Json args;
    std::string error;  // empty: forwarded
    // Compact dump of the arguments the backend must receive, key order included. It stays empty,
    // and is not compared, when an error is expected.
    std::string forwarded;
  };
  // Strings with a NUL inside are built with an explicit length, since std::string("a\0b") would
  // stop at "a". An item given as an array is read in the declared order of the fields:
  // ["count",".i",3] becomes type, selector, expected. Too few elements are reported as a missing
  // field, so [] lacks `type`; too many are refused by length, as with 7 values for the 6 fields
  // of MockRule.
  std::vector<Case> cases = {
      {"get_session", Json::object(), "failed to deserialize parameters: missing field `id`", ""},
      {"get_session", Json{{"id", 5}}, "failed to deserialize parameters: invalid type: integer `5`, expected a string (field `id`)", ""},
      {"list_sessions", Json{{"limit", -1}}, "failed to deserialize parameters: invalid type: integer `-1`, expected uint32 (field `limit`)", ""},
      {"list_sessions", Json{{"project_path", nullptr}}, "",
       R"({"project_path":null,"model":null,"favorited":null,"limit":null})"},
      // Each field under its own key; a key the schema does not publish is
      // refused, naming the keys it does.
      {"read_session_transcript", Json{{"id", "s"}, {"page_size", 3}}, "",
       R"({"id":"s","page":null,"page_size":3,"grep":null,"max_chars":null})"},
      {"read_project_file", Json{{"path", "/"}, {"file", "a.txt"}, {"pageSize", 5}},
       "failed to deserialize parameters: unknown field `pageSize`; the fields are `path`, `file`, `page`, "
       "`page_size`, `grep`, `max_chars`",
       ""},
      {"token_stats", Json{{"ignored", true}}, "failed to deserialize parameters: unknown field `ignored`; the fields are ",
       ""},
      {"browser_assert", Json::parse(R"({"label":"l","assertions":[{"type":"exists","selectr":"h1"}]})"),
       "failed to deserialize parameters: unknown field `selectr`; the fields are `type`, `selector`, `expected` "
       "(field `assertions`)",
       ""},
      // A path is of its declared kind before anything runs: absolute, no
      // NUL; a file inside the project is relative and holds no NUL.
      {"list_project_dir", Json{{"path", "../.."}},
       "failed to deserialize parameters: 路径必须是绝对路径，相对路径不会被解析: 「../..」 (field `path`)", ""},
      {"add_memory", Json{{"project_path", "relative/p"}, {"title", "t"}, {"content", "c"}},
       "failed to deserialize parameters: 路径必须是绝对路径，相对路径不会被解析: 「relative/p」 (field `project_path`)",
       ""},
      {"write_project_file", Json{{"path", "/"}, {"file", std::string("a.txt\0.x", 9)}, {"content", "c"}},
       "failed to deserialize parameters: 文本中含有 NUL 字符 (U+0000)，已拒绝，未做任何操作 (field `file`)", ""},
      {"search_sessions", Json{{"query", std::string("a\0b", 3)}},
       "failed to deserialize parameters: 文本中含有 NUL 字符 (U+0000)，已拒绝，未做任何操作 (field `query`)", ""},
      // A value of no declared shape is handed on whole (cookies, storage
      // items, a mock's headers): a NUL anywhere in it is refused too.
      {"browser_set_cookies",
       Json{{"label", "l"}, {"cookies", Json::array({Json{{"name", std::string("a\0b", 3)}, {"value", "v"}}})}},
       "failed to deserialize parameters: 文本中含有 NUL 字符 (U+0000)，已拒绝，未做任何操作（字段 `name`） (field "
       "`cookies`)",
       ""},
      {"browser_storage_set", Json{{"label", "l"}, {"items", Json{{"k", std::string("v\0", 2)}}}},
       "failed to deserialize parameters: 文本中含有 NUL 字符 (U+0000)，已拒绝，未做任何操作（字段 `k`） (field `items`)",
       ""},
      {"browser_network_mock",
       Json{{"label", "l"},
            {"rules", Json::array({Json{{"urlPattern", "*"}, {"action", "fulfill"},
                                        {"headers", Json{{std::string("X\0Y", 3), "v"}}}}})}},
       "failed to deserialize parameters: 文本中含有 NUL 字符 (U+0000)，已拒绝，未做任何操作（字段 `<键名>`） (field "
       "`headers`) (field `rules`)",
       ""},
      // A file's content may hold any character.
      {"write_project_file", Json{{"path", "/"}, {"file", "a.txt"}, {"content", std::string("a\0b", 3)}}, "",
       Json{{"path", "/"}, {"file", "a.txt"}, {"content", std::string("a\0b", 3)}}.dump()},
      {"edit_project_file", Json{{"path", "/"}, {"file", "a.txt"}, {"old_text", ""}},
       "failed to deserialize parameters: 不能为空 (field `old_text`)", ""},
      {"control_session", Json{{"session_id", "s"}, {"action", "explode"}},
       "failed to deserialize parameters: 「explode」不是可选值，可选: `continue`, `key`, `interrupt`, `restart` "
       "(field `action`)",
       ""},
      {"resolve_and_start_task", Json{{"project_path", "/"}},
       "failed to deserialize parameters: missing field: one of `intent`, `task_id`, `command` is required", ""},
      {"browser_handle_dialog", Json{{"label", "embed-1"}}, "", R"({"label":"embed-1","accept":true,"promptText":null,"openPopups":null})"},
      {"browser_handle_dialog", Json{{"label", "embed-1"}, {"accept", nullptr}},
       "failed to deserialize parameters: invalid type: null, expected a boolean (field `accept`)", ""},
      {"browser_assert", Json{{"label", "l"}, {"assertions", Json::array({Json{{"selector", "h1"}}})}},
       "failed to deserialize parameters: missing field `type` (field `assertions`)", ""},
      // Items of an array field leave their absent optional fields out, and
      // may come as arrays read by position.
      {"browser_assert",
       Json::parse(R"({"label":"l","assertions":[{"type":"exists","selector":"h1","expected":null},
                      {"selector":null,"type":"urlContains","expected":"x"},["count",".i",3]]})"),
       "",
       R"({"label":"l","assertions":[{"type":"exists","selector":"h1"},{"type":"urlContains","expected":"x"},{"type":"count","selector":".i","expected":3}]})"},
      {"browser_extract", Json::parse(R"({"label":"l","fields":[["title","h3"],{"name":"a","selector":"a","attr":"href"}]})"),
       "", R"({"label":"l","fields":[{"name":"title","selector":"h3"},{"name":"a","selector":"a","attr":"href"}],"container":null,"limit":null})"},
      {"browser_network_mock", Json::parse(R"({"label":"l","rules":[["*","fulfill",200,null,"b","t","extra"]]})"),
       "failed to deserialize parameters: invalid length 7, expected struct MockRule with 6 elements (field `rules`)",
       ""},
      {"browser_network_mock", Json::parse(R"({"label":"l","rules":[{"urlPattern":"*","action":"fulfill","status":404,"headers":null}]})"),
       "", R"({"label":"l","rules":[{"urlPattern":"*","action":"fulfill","status":404}],"enabled":null})"},
      {"browser_assert", Json::parse(R"({"label":"l","assertions":[[]]})"),
       "failed to deserialize parameters: missing field `type` (field `assertions`)", ""},
      {"browser_assert", Json::parse(R"({"label":"l","assertions":["exists"]})"),
       "failed to deserialize parameters: invalid type: string \"exists\", expected struct AssertItem (field "
       "`assertions`)",
       ""},
  };
  for (const auto& c : cases) {
    // Without this, calls of earlier cases would be counted in the checks below.
    backend->calls.clear();
    auto reply = rpc(server, "tools/call", Json{{"name", c.tool}, {"arguments", c.args}});
    // A refusal is a protocol error with the exact message, and the backend must not have been
    // reached.
    if (!c.error.empty()) {
      EXPECT_EQ(reply["error"]["code"], kInvalidParams) << c.tool;
      EXPECT_EQ(reply["error"]["message"], c.error) << c.tool;
      EXPECT_TRUE(backend->calls.empty()) << c.tool;
      continue;
    }
    // Ends the test unless there is exactly one call, because the next line reads calls[0]. The
    // reply is printed to show why nothing was forwarded.
    ASSERT_EQ(backend->calls.size(), 1u) << c.tool << reply.dump();
    EXPECT_EQ(backend->calls[0].second.dump(), c.forwarded) << c.tool;
    EXPECT_EQ(reply["result"]["isError"], false);
    // Only the envelope's "data" reaches the agent, as text indented by two spaces; the "ok"
    // wrapper is gone.
    EXPECT_EQ(reply["result"]["content"][0]["text"], "{\n  \"x\": 1\n}");
  }
  // A failed envelope is a failed tool result, not a protocol error.
  auto failing = std::make_shared<RecordingBackend>(Json{{"ok", false}, {"kind", "notfound"}, {"error", "会话 x 不存在"}});
  McpServer s2{"brinvel", failing};
  auto reply = rpc(s2, "tools/call", Json{{"name", "get_session"}, {"arguments", Json{{"id", "x"}}}});
  EXPECT_EQ(reply["result"]["isError"], true);
  // The kind goes in brackets before the error text, so the agent can tell failures apart.
  EXPECT_EQ(reply["result"]["content"][0]["text"], "[notfound] 会话 x 不存在");
}

TEST(McpPrompts, EightPromptsRenderTheirArguments) {
  auto list = prompt_list();
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(list[0]["name"], "resume-last");
  EXPECT_EQ(list[0]["arguments"][0]["required"], false);
  EXPECT_FALSE(list[1].contains("arguments"));
  // Text up to the first newline, or all of it when there is none. A prompt that does not render
  // fails the test and gives an empty string.
  auto first_line = [](const std::string& name, const Json& args) {
    auto t = render_prompt(name, args);
    EXPECT_TRUE(t);
    return t ? t->substr(0, t->find('\n')) : "";
  };
  // Line n of the rendered prompt, counted from zero: each round moves past one newline, so n = 2
  // gives the third line.
  auto line = [](const std::string& name, const Json& args, std::size_t n) {
    auto t = render_prompt(name, args).value_or("");
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n; ++i) pos = t.find('\n', pos) + 1;
    return t.substr(pos, t.find('\n', pos) - pos);
  };
  // A missing argument does not stop the rendering; a visible placeholder takes its place.
  EXPECT_EQ(first_line("find-snippet", Json::object()), "请用 brinvel 工具找跟「<未填>」相关的 snippet：");
  // Prompt arguments are strings. A blank one counts as missing and gives the default 5, " 8 " is
  // inserted with its blanks, and the number 8 is not a string, so the default applies again.
  EXPECT_EQ(line("resume-last", Json{{"limit", "  "}}, 2), "1. `recent_projects(limit=5)` 取最近开过的项目");
  EXPECT_EQ(line("resume-last", Json{{"limit", " 8 "}}, 2), "1. `recent_projects(limit= 8 )` 取最近开过的项目");
  EXPECT_EQ(line("resume-last", Json{{"limit", 8}}, 2), "1. `recent_projects(limit=5)` 取最近开过的项目");
  // A given project path goes straight into the list_memories call; without one, the prompt first
  // sends the agent to recent_projects to find candidates.
  EXPECT_NE(line("recall-experience", Json{{"project_path", "/a"}}, 2).find("`list_memories(projectPath=\"/a\", limit=30)`"),
            std::string::npos);
  EXPECT_NE(line("recall-experience", Json::object(), 2).find("先用 recent_projects 拿候选"), std::string::npos);
  // Prompt names are case-sensitive, and an unknown one gives no text. Through the server the same
  // name becomes an invalid-params error.
  EXPECT_FALSE(render_prompt("Resume-Last", Json::object()));
  auto text = render_prompt("cost-this-week", Json::object());
  ASSERT_TRUE(text);
  EXPECT_FALSE(text->ends_with("\n"));

  McpServer server{"brinvel", std::make_shared<RecordingBackend>(Json::object())};
  auto got = rpc(server, "prompts/get", Json{{"name", "switch-profile"}, {"arguments", Json{{"name", "sonnet"}}}});
  EXPECT_EQ(got["result"]["messages"][0]["role"], "user");
  // The 40 are bytes, not characters: in UTF-8 the text up to and including "sonnet" takes
  // 15+1+3+1+7+1+3+3+6 = 40, so the cut falls right after the inserted argument and splits no
  // character.
  EXPECT_EQ(got["result"]["messages"][0]["content"]["text"].get<std::string>().substr(0, 40),
            std::string("请帮我切换 API Profile 到「sonnet」：").substr(0, 40));
  auto unknown = rpc(server, "prompts/get", Json{{"name", "Resume-Last"}});
  EXPECT_EQ(unknown["error"]["code"], kInvalidParams);
  EXPECT_EQ(unknown["error"]["message"], "未知 prompt: Resume-Last");
  EXPECT_EQ(rpc(server, "prompts/list")["result"]["prompts"].size(), 8u);
}

TEST(McpResources, ListAndReadGoThroughTheBackend) {
  struct Case {
    Json envelope;
    std::string listed;
  };
  // Of the three entries in the first envelope only the one with a "uri" is listed, and its "size"
  // is dropped; the entry without a uri and the bare 5 are skipped. An envelope without "data"
  // gives an empty list, not an error.
  for (const auto& c : std::vector<Case>{
           {Json{{"ok", true},
                 {"data", Json{{"resources", Json::array({Json{{"uri", "brinvel://dashboard"}, {"name", "x"}, {"size", 3}},
                                                          Json{{"name", "y"}}, 5})}}}},
            R"({"resources":[{"uri":"brinvel://dashboard","name":"x"}]})"},
           {Json{{"ok", true}}, R"({"resources":[]})"}}) {
    // A new backend for each case, so at(0) is the call this case made.
    auto backend = std::make_shared<RecordingBackend>(c.envelope);
    McpServer server{"brinvel", backend};
    // The cursor does not change the answer, and the result carries none for a next page.
    EXPECT_EQ(rpc(server, "resources/list", Json{{"cursor", "c"}})["result"].dump(), c.listed);
    EXPECT_EQ(backend->calls.at(0).first, "__list_brinvel_resources");
  }
  // "text" is a number here, not a string: the read still succeeds, with empty text under the
  // requested uri.
  auto backend = std::make_shared<RecordingBackend>(Json{{"ok", true}, {"data", Json{{"text", 5}}}});
  McpServer server{"brinvel", backend};
  EXPECT_EQ(rpc(server, "resources/read", Json{{"uri", "brinvel://x"}})["result"].dump(),
            R"({"contents":[{"uri":"brinvel://x","text":""}]})");
  EXPECT_EQ(backend->calls.at(0).second.dump(), R"({"uri":"brinvel://x"})");
  // A failed envelope is treated differently from a tool call's: here it becomes a protocol error
  // with the internal-error code, while the "[kind] text" wording is the same.
  auto refusing = std::make_shared<RecordingBackend>(Json{{"ok", false}, {"kind", "notfound"}, {"error", "无法解析 URI: x"}});
  McpServer s2{"brinvel", refusing};
  auto r = rpc(s2, "resources/read", Json{{"uri", "x"}});
  EXPECT_EQ(r["error"]["code"], kInternalError);
  EXPECT_EQ(r["error"]["message"], "[notfound] 无法解析 URI: x");
  // Listing and reading are answered, but subscribing is an unknown method.
  EXPECT_EQ(rpc(s2, "resources/subscribe", Json{{"uri", "x"}})["error"]["code"], kMethodNotFound);
  // The internal names are no tools.
  EXPECT_EQ(rpc(s2, "tools/call", Json{{"name", "__list_brinvel_resources"}})["error"]["message"], "tool not found");
}

}  // namespace
}  // namespace brinvel::mcp_host
