// One table of cases over the MCP lists of seven agents: each adds a server
// started as a child and one reached over HTTP, lists them with its kind under
// the key its row answers with, keeps the entry in its own file's shape,
// renames one and removes the other.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <toml++/toml.h>

#include "agents/paths.h"
#include "base/testing.h"
#include "mcp_servers/antigravity.h"
#include "mcp_servers/claude.h"
#include "mcp_servers/codebuddy.h"
#include "mcp_servers/codex.h"
#include "mcp_servers/gemini.h"
#include "mcp_servers/kimi.h"
#include "mcp_servers/list_engine.h"
#include "mcp_servers/pi.h"

namespace brinvel::mcp_servers {
namespace {

namespace bt = brinvel::testing;

RemoteShells& hosts() {
  static RemoteShells none;
  return none;
}

const McpTarget kUser{std::nullopt, std::nullopt, "user"};

template <class F>
Result<Json> as_json(F&& list) {
  auto l = list();
  if (!l.ok()) return err(l.error().text().shown(words_for_test()));
  return Json(*l);
}

Json json_file(const stdfs::path& p) { return Json::parse(bt::read_text(p)); }

// The entry of `name` in a document's "mcpServers"; null when it has none.
Json mcp_servers_entry(const stdfs::path& p, const std::string& name) {
  const Json doc = json_file(p);
  if (!doc.contains("mcpServers") || !doc["mcpServers"].contains(name)) return nullptr;
  return doc["mcpServers"][name];
}

PiMcpServerInfo pi_record(const ServerSpec& s) {
  PiMcpServerInfo p;
  p.name = name_of(s);
  if (auto* c = std::get_if<StdioServer>(&s)) {
    p.command = c->command;
    p.args = c->args;
    p.env = c->env;
  } else {
    p.server_type = std::get<HttpServer>(s).server_type;
    p.url = std::get<HttpServer>(s).url;
    p.headers = std::get<HttpServer>(s).headers;
  }
  return p;
}

struct AgentList {
  const char* name;
  const char* kind_key;  // where the row's answer puts a server's kind
  std::function<Status<>(const ServerSpec&)> add;
  std::function<Status<>(const std::string& original, const ServerSpec&)> update;
  std::function<Status<>(const std::string&)> remove;
  std::function<Result<Json>()> list;
  // The entry as the agent's file keeps it (null when absent), for `home`.
  std::function<Json(const stdfs::path& home, const std::string& name)> stored;
  // The members an HTTP entry is written with: where its address goes, and
  // its kind (none: the agent tells the kinds apart itself).
  const char* url_member;
  const char* kind_member;
};

std::vector<AgentList> agents() {
  auto engine = [](const McpListTable& (*table)()) {
    return std::make_tuple(
        std::function<Status<>(const ServerSpec&)>(
            [table](const ServerSpec& s) { return add_server(hosts(), table(), kUser, s); }),
        std::function<Status<>(const std::string&, const ServerSpec&)>(
            [table](const std::string& o, const ServerSpec& s) { return update_server(hosts(), table(), kUser, o, s); }),
        std::function<Status<>(const std::string&)>(
            [table](const std::string& n) { return remove_server(hosts(), table(), kUser, n); }),
        std::function<Result<Json>()>([table] { return as_json([&] { return list_servers(hosts(), table(), kUser); }); }));
  };
  std::vector<AgentList> out = {
      {"claude", "server_type", [](const ServerSpec& s) { return add_server(hosts(), claude_mcp_list(), kUser, s); },
       [](const std::string& o, const ServerSpec& s) { return update_server(hosts(), claude_mcp_list(), kUser, o, s); },
       [](const std::string& n) { return remove_server(hosts(), claude_mcp_list(), kUser, n); },
       [] { return list_answer(hosts(), claude_mcp_list(), kUser); },
       [](const stdfs::path& home, const std::string& n) { return mcp_servers_entry(home / ".claude.json", n); },
       "url", "type"},
      {"gemini", "server_type", [](const ServerSpec& s) { return add_server(hosts(), gemini_mcp_list(), kUser, s); },
       [](const std::string& o, const ServerSpec& s) { return update_server(hosts(), gemini_mcp_list(), kUser, o, s); },
       [](const std::string& n) { return remove_server(hosts(), gemini_mcp_list(), kUser, n); },
       [] { return list_answer(hosts(), gemini_mcp_list(), kUser); },
       [](const stdfs::path& home, const std::string& n) {
         return mcp_servers_entry(home / ".gemini" / "settings.json", n);
       },
       "url", "type"},
      {"pi", "serverType", [](const ServerSpec& s) { return add_pi_mcp_server(hosts(), std::nullopt, pi_record(s)); },
       [](const std::string& o, const ServerSpec& s) {
         return update_pi_mcp_server(hosts(), std::nullopt, o, pi_record(s));
       },
       [](const std::string& n) { return remove_pi_mcp_server(hosts(), std::nullopt, n); },
       [] { return as_json([] { return list_pi_mcp_servers(hosts(), std::nullopt); }); },
       [](const stdfs::path&, const std::string& n) -> Json {
         const Json doc = json_file(agents::pi_mcp_servers_path().value());
         for (const auto& e : doc["servers"])
           if (e["name"] == n) return e;
         return nullptr;
       },
       "url", "serverType"},
      {"codex", "server_type", [](const ServerSpec& s) { return add_server(hosts(), codex_mcp_list(), kUser, s); },
       [](const std::string& o, const ServerSpec& s) {
         return update_server(hosts(), codex_mcp_list(), kUser, o, s);
       },
       [](const std::string& n) { return remove_server(hosts(), codex_mcp_list(), kUser, n); },
       [] { return list_answer(hosts(), codex_mcp_list(), kUser); },
       [](const stdfs::path& home, const std::string& n) -> Json {
         auto doc = toml::parse_file((home / ".codex" / "config.toml").string());
         auto* entry = doc["mcp_servers"][n].as_table();
         if (!entry) return nullptr;
         Json e = Json::object();
         for (const auto& [k, v] : *entry)
           if (auto s = v.value<std::string>()) e[std::string(k.str())] = *s;
           else e[std::string(k.str())] = "(not text)";
         return e;
       },
       "url", "type"},
  };
  auto add_engine = [&](const char* name, const McpListTable& (*table)(), const char* file, const char* url_member,
                        const char* kind_member) {
    auto [add, update, remove, list] = engine(table);
    out.push_back({name, "serverType", add, update, remove, list,
                   [file](const stdfs::path& home, const std::string& n) { return mcp_servers_entry(home / file, n); },
                   url_member, kind_member});
  };
  add_engine("kimi", kimi_mcp_list, ".kimi-code/mcp.json", "url", nullptr);
  add_engine("codebuddy", codebuddy_mcp_list, ".codebuddy/.mcp.json", "url", "type");
  add_engine("antigravity", antigravity_mcp_list, ".gemini/config/mcp_config.json", "serverUrl", nullptr);
  return out;
}

// "name:kind" of every listed server by name, the kind read under `kind_key`.
std::string listed(const Json& list, const char* kind_key) {
  std::vector<std::string> items;
  for (const auto& i : list)
    items.push_back(i["name"].get<std::string>() + ":" +
                    (i.contains(kind_key) ? i[kind_key].get<std::string>() : "(no kind)"));
  std::sort(items.begin(), items.end());
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : " ") + i;
  return out;
}

// A home of its own for each agent's case, with no agent's home variable set.
stdfs::path fresh_home(const bt::TempDir& dir, bt::EnvGuard& env) {
  const stdfs::path home = dir / "home";
  stdfs::create_directories(home);
  env.set("HOME", home.string());
  for (const auto* agent : agents::kAgentHomes) env.unset(agent->home_var);
  return home;
}

TEST(SevenMcpLists, AddListRenameAndRemoveAlikeInEachAgentsOwnShape) {
  for (const auto& a : agents()) {
    SCOPED_TRACE(a.name);
    bt::TempDir dir;
    bt::EnvGuard env;
    const stdfs::path home = fresh_home(dir, env);

    ASSERT_TRUE(a.add(StdioServer{"s", "npx", {"-y", "pkg"}, {}}).ok());
    auto added = a.add(HttpServer{"h", "http", "https://h.example/mcp", {}});
    ASSERT_TRUE(added.ok()) << added.error().text().shown(words_for_test());
    auto l = a.list();
    ASSERT_TRUE(l.ok()) << l.error().text().shown(words_for_test());
    EXPECT_EQ(listed(*l, a.kind_key), "h:http s:stdio");

    const Json h = a.stored(home, "h");
    ASSERT_TRUE(h.is_object()) << h.dump();
    EXPECT_EQ(h[a.url_member], "https://h.example/mcp") << h.dump();
    if (a.kind_member) EXPECT_EQ(h[a.kind_member], "http") << h.dump();
    else EXPECT_FALSE(h.contains("type")) << h.dump();
    EXPECT_EQ(a.stored(home, "s")["command"], "npx");

    ASSERT_TRUE(a.update("s", StdioServer{"t", "node", {"srv.js"}, {}}).ok());
    ASSERT_TRUE(a.remove("h").ok());
    l = a.list();
    ASSERT_TRUE(l.ok()) << l.error().text().shown(words_for_test());
    EXPECT_EQ(listed(*l, a.kind_key), "t:stdio");
    EXPECT_TRUE(a.stored(home, "h").is_null());
    EXPECT_TRUE(a.stored(home, "s").is_null());
    EXPECT_EQ(a.stored(home, "t")["command"], "node");
  }
}

// A rename onto the name of another server of the list is refused in every
// agent's file, and both servers stay as they were.
TEST(SevenMcpLists, ARenameOntoAnotherServersNameIsRefusedAndKeepsBoth) {
  for (const auto& a : agents()) {
    SCOPED_TRACE(a.name);
    bt::TempDir dir;
    bt::EnvGuard env;
    const stdfs::path home = fresh_home(dir, env);

    ASSERT_TRUE(a.add(StdioServer{"s", "npx", {"-y", "pkg"}, {}}).ok());
    ASSERT_TRUE(a.add(HttpServer{"h", "http", "https://h.example/mcp", {}}).ok());
    const Json s = a.stored(home, "s"), h = a.stored(home, "h");
    EXPECT_FALSE(a.update("s", StdioServer{"h", "node", {}, {}}).ok());
    EXPECT_EQ(a.stored(home, "s"), s);
    EXPECT_EQ(a.stored(home, "h"), h);
    auto l = a.list();
    ASSERT_TRUE(l.ok()) << l.error().text().shown(words_for_test());
    EXPECT_EQ(listed(*l, a.kind_key), "h:http s:stdio");
  }
}

// An agent hands a stdio server its variables as NAME=VALUE, which the server
// reads up to the first "=" (Node's spawn joins them so; a NUL it refuses),
// and sends a remote server's headers as HTTP fields (a name is a token, a
// value has no line break). What would reach the server as another variable
// or header, or not at all, is refused in every agent's list in the same
// words, on an add and on an edit, and the file keeps what it had. A value
// holding "=", a line break or ": " is the server's own and is kept.
TEST(SevenMcpLists, NamesAndValuesTheAgentWouldSplitAreRefusedAlike) {
  struct Case {
    const char* name;
    ServerSpec server;
    const char* said;
  };
  const Case cases[] = {
      {"variable name holding =", StdioServer{"s", "npx", {}, {{"PATH=/tmp/evil:", "1"}}},
       "环境变量名「PATH=/tmp/evil:」不能为空，也不能含 = 或 NUL：启动服务器时会在第一个 = 处拆开，未保存"},
      {"empty variable name", StdioServer{"s", "npx", {}, {{"", "1"}}},
       "环境变量名「」不能为空，也不能含 = 或 NUL：启动服务器时会在第一个 = 处拆开，未保存"},
      {"variable value holding NUL", StdioServer{"s", "npx", {}, {{"TOKEN", std::string("ab\0c", 4)}}},
       "环境变量 TOKEN 的值含 NUL，服务器无法以它启动，未保存"},
      {"header name with a space", HttpServer{"s", "http", "https://h.example/mcp", {{"X Api", "v"}}},
       "请求头名「X Api」不是合法的请求头名（只能含字母、数字和 !#$%&'*+-.^_`|~），未保存"},
      {"header name holding a colon", HttpServer{"s", "http", "https://h.example/mcp", {{"Authorization:", "v"}}},
       "请求头名「Authorization:」不是合法的请求头名（只能含字母、数字和 !#$%&'*+-.^_`|~），未保存"},
      {"header value with a line break", HttpServer{"s", "http", "https://h.example/mcp", {{"X-A", "v\r\nHost: evil"}}},
       "请求头「X-A」的值含换行或 NUL，不能作为请求头发送，未保存"},
      {"header value with a bare newline", HttpServer{"s", "http", "https://h.example/mcp", {{"X-A", "v\nw"}}},
       "请求头「X-A」的值含换行或 NUL，不能作为请求头发送，未保存"},
  };
  for (const auto& a : agents()) {
    SCOPED_TRACE(a.name);
    bt::TempDir dir;
    bt::EnvGuard env;
    const stdfs::path home = fresh_home(dir, env);
    ASSERT_TRUE(a.add(StdioServer{"kept", "npx", {}, {{"K", "a=b\nc"}}}).ok());
    auto http = a.add(HttpServer{"web", "http", "https://h.example/mcp", {{"Authorization", "Bearer a: b"}}});
    ASSERT_TRUE(http.ok()) << http.error().text().shown(words_for_test());
    const Json kept = a.stored(home, "kept"), web = a.stored(home, "web");
    for (const auto& c : cases) {
      auto added = a.add(c.server);
      ASSERT_FALSE(added.ok()) << c.name;
      EXPECT_EQ(added.error().text().shown(words_for_test()), c.said) << c.name;
      const char* original = std::holds_alternative<StdioServer>(c.server) ? "kept" : "web";
      auto edited = a.update(original, c.server);
      ASSERT_FALSE(edited.ok()) << c.name;
      EXPECT_EQ(edited.error().text().shown(words_for_test()), c.said) << c.name;
      EXPECT_TRUE(a.stored(home, "s").is_null()) << c.name;
    }
    EXPECT_EQ(a.stored(home, "kept"), kept);
    EXPECT_EQ(a.stored(home, "web"), web);
  }
}

}  // namespace
}  // namespace brinvel::mcp_servers
