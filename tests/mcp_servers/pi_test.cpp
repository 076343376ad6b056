// Pi's list over a real pi-mcp-servers.json in a throwaway home: what each
// command saves, that every saved change writes the bridge extension Pi loads,
// and that a file that does not parse is never overwritten.
#include <gmock/gmock.h>

#include "agent_config/pi_bridge.h"
#include "base/testing.h"
#include "remote/local_shell.h"
#include "mcp_servers/pi.h"

namespace brinvel::mcp_servers {
namespace {

using ::testing::HasSubstr;
namespace bt = brinvel::testing;

// Leaves the type at its default, which the reading test below shows to be "stdio".
PiMcpServerInfo stdio(const std::string& name, const std::string& command = "npx") {
  PiMcpServerInfo s;
  s.name = name;
  s.command = command;
  return s;
}

// The type is a parameter so that one helper makes http and sse servers as well as the unsupported
// "HTTP" used in the validation test.
PiMcpServerInfo http(const std::string& name, const std::string& type, const std::string& url) {
  PiMcpServerInfo s;
  s.name = name;
  s.server_type = type;
  s.url = url;
  return s;
}

// Local and remote homes lie side by side in one temporary folder. The remote one is served by a
// shell connected as "h1", so the same helpers can look at either side.
class PiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", (dir / "home").string()).unset("PI_CODING_AGENT_DIR");
    stdfs::create_directories(dir / "remote");
    hosts.connect("h1", std::make_shared<bt::LocalShell>(dir / "remote"));
  }
  stdfs::path file() const { return dir / "home/.pi/agent/pi-mcp-servers.json"; }
  // Whether the command wrote the whole extension into the workspace; taken
  // away again so the next command must write it anew.
  bool bridge_written(const std::string& home = "home") {
    const auto ext = dir / home / ".pi/agent/extensions/brinvel-mcp-bridge.ts";
    if (!stdfs::exists(ext)) return false;
    const bool whole = bt::read_text(ext) == agent_config::pi_bridge_extension_text();
    // The removal makes each call cover the commands since the previous call. Adding or dropping a
    // call therefore changes what the next one proves. A file with wrong text is removed too, but
    // the answer is then false.
    stdfs::remove(ext);
    return whole;
  }
  void write(const std::string& text) {
    stdfs::create_directories(file().parent_path());
    bt::write_text(file(), text);
  }
  Strings names(const OptText& ws = std::nullopt) {
    Strings out;
    auto list = list_pi_mcp_servers(hosts, ws);
    // A failed listing becomes a list with its error text as the only element, so a comparison
    // shows the reason instead of an empty result.
    if (!list.ok()) return {list.error().text().shown(words_for_test())};
    for (auto& s : *list) out.push_back(s.name + (s.disabled ? ":off" : ""));
    return out;
  }
  bt::TempDir dir;
  bt::EnvGuard env;
  RemoteShells hosts;
};

TEST(PiValidation, FirstFailureWins) {
  struct Case {
    PiMcpServerInfo s;
    const char* text;  // "" = valid
  };
  // The rows also fix the order of checks: a blank name has its own message before the allowed
  // characters are looked at, and the command is checked only for a valid name. Names are not
  // trimmed, so " a" is refused, while blanks before a URL are accepted. The scheme must be lower
  // case.
  Case cases[] = {
      {stdio(" "), "服务器名称不能为空"},
      {stdio(" a"), "服务器名称只能包含字母、数字、连字符和下划线"},
      {stdio("a.b"), "服务器名称只能包含字母、数字、连字符和下划线"},
      {stdio("服务"), "服务器名称只能包含字母、数字、连字符和下划线"},
      {stdio("a-b_9", " "), "stdio 类型必须填写启动命令"},
      {http("h", "http", " "), "http / sse 类型必须填写服务器地址"},
      {http("h", "sse", "HTTPS://x"), "服务器地址需以 http:// 或 https:// 开头"},
      {http("h", "HTTP", "https://x"), "不支持的服务器类型: HTTP"},
      {http("h", "http", "  https://x"), ""},
      {stdio("A-z_0"), ""},
  };
  for (auto& c : cases) {
    auto r = validate_pi_mcp_server(c.s);
    if (std::string(c.text).empty()) EXPECT_TRUE(r.ok()) << c.s.name;
    else EXPECT_EQ(r.ok() ? "" : r.error().text().shown(words_for_test()), c.text) << c.s.name;
  }
}

TEST(PiRecords, ReadingRules) {
  // A name is enough: the other fields take their defaults and the unknown member is ignored.
  auto ok = read_pi_server(Json::parse(R"({"name":"a","extra":1})"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, stdio("a", ""));
  EXPECT_EQ(ok->server_type, "stdio");
  // A field that is present must have the right type, so a null URL is not the same as leaving it
  // out, and a single number in args spoils the whole record.
  for (auto bad : {R"({"command":"x"})", R"({"name":"a","url":null})", R"({"name":"a","args":["x",1]})", "5"})
    EXPECT_FALSE(read_pi_server(Json::parse(bad)).ok()) << bad;
  // The wire form lists the members in the documented order.
  Json j = stdio("a");
  std::string keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys += it.key() + " ";
  EXPECT_EQ(keys, "name command args env disabled serverType url headers ");
}

TEST_F(PiTest, EditsSaveTheWholeListAndRewriteTheBridge) {
  // Only "a" survives: unreadable elements are left out, other members dropped.
  write(R"({"version": 2, "servers": [{"name": "a", "x": 1}, {"command": "y"}, 5]})");
  EXPECT_EQ(names(), (Strings{"a"}));
  ASSERT_TRUE(add_pi_mcp_server(hosts, std::nullopt, http("h", "sse", "https://h")).ok());
  // Compared byte for byte: sorted members, two blanks, a final newline, and every field written
  // even when empty. The version and the two unreadable elements are gone from the file after this
  // first save.
  EXPECT_EQ(bt::read_text(file()),
            "{\n  \"servers\": [\n    {\n      \"args\": [],\n      \"command\": \"\",\n      \"disabled\": false,\n"
            "      \"env\": {},\n      \"headers\": {},\n      \"name\": \"a\",\n      \"serverType\": \"stdio\",\n"
            "      \"url\": \"\"\n    },\n    {\n      \"args\": [],\n      \"command\": \"\",\n      \"disabled\": false,\n"
            "      \"env\": {},\n      \"headers\": {},\n      \"name\": \"h\",\n      \"serverType\": \"sse\",\n"
            "      \"url\": \"https://h\"\n    }\n  ]\n}\n");
  EXPECT_TRUE(bridge_written());
  EXPECT_EQ(add_pi_mcp_server(hosts, std::nullopt, stdio("h")).error().text().shown(words_for_test()), "已存在同名服务器: h");
  // The extension was taken away by the check above, so its absence shows that the refused add
  // wrote none.
  EXPECT_FALSE(bridge_written());

  ASSERT_TRUE(toggle_pi_mcp_server(hosts, std::nullopt, "h", true).ok());
  EXPECT_TRUE(bridge_written());
  // An update keeps the switch; a rename onto an existing name is refused.
  ASSERT_TRUE(update_pi_mcp_server(hosts, std::nullopt, "h", stdio("h2")).ok());
  EXPECT_TRUE(bridge_written());
  // The new server came with its switch on, but the stored one was off and that state is kept. The
  // row also stays in second place.
  EXPECT_EQ(names(), (Strings{"a", "h2:off"}));
  EXPECT_EQ(update_pi_mcp_server(hosts, std::nullopt, "h2", stdio("a")).error().text().shown(words_for_test()), "已存在同名服务器: a");
  EXPECT_EQ(update_pi_mcp_server(hosts, std::nullopt, "zz", stdio("b")).error().text().shown(words_for_test()), "未找到服务器: zz");
  // Covers both refused updates, the clash with "a" and the unknown "zz".
  EXPECT_FALSE(bridge_written());

  // Two namesakes: toggle changes the first, remove drops both, and remove leaves the bridge alone.
  write(R"({"servers": [{"name": "d", "command": "x"}, {"name": "d", "command": "y"}]})");
  ASSERT_TRUE(toggle_pi_mcp_server(hosts, std::nullopt, "d", true).ok());
  EXPECT_TRUE(bridge_written());
  EXPECT_EQ(names(), (Strings{"d:off", "d"}));
  ASSERT_TRUE(remove_pi_mcp_server(hosts, std::nullopt, "d").ok());
  EXPECT_TRUE(names().empty());
  EXPECT_EQ(remove_pi_mcp_server(hosts, std::nullopt, "d").error().text().shown(words_for_test()), "未找到服务器: d");
  // Covers the removal that succeeded as well as the one that found nothing.
  EXPECT_FALSE(bridge_written());

  // A bridge that cannot be written (its directory is taken by a file) is
  // reported; the saved list stays.
  stdfs::remove_all(dir / "home/.pi/agent/extensions");
  // A regular file where the directory belongs makes creating it fail. The directory left by
  // earlier commands has to be removed first.
  bt::write_text(dir / "home/.pi/agent/extensions", "not a directory");
  EXPECT_THAT(add_pi_mcp_server(hosts, std::nullopt, stdio("k")).error().text().shown(words_for_test()), HasSubstr("创建目录失败"));
  // The list is saved before the extension is written, so the add reports an error and yet "k" is
  // there.
  EXPECT_EQ(names(), (Strings{"k"}));
}

TEST_F(PiTest, ImportSortsIntoImportedSkippedAndErrors) {
  ASSERT_TRUE(add_pi_mcp_server(hosts, std::nullopt, stdio("old")).ok());
  // Also takes the extension of this first add away; otherwise the check after the empty import
  // would find it.
  EXPECT_TRUE(bridge_written());
  auto empty = import_pi_mcp_servers(hosts, std::nullopt, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(bridge_written());
  // One server for each outcome. "old" is already in the file and is skipped. The first "new" is
  // imported, and the second then clashes with it inside the same batch, which is an error and not
  // a skip. "a b" fails validation without stopping the rest.
  auto r = import_pi_mcp_servers(hosts, std::nullopt, {stdio("old"), stdio("new"), stdio("new"), stdio("a b")});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->imported, (Strings{"new"}));
  EXPECT_EQ(r->skipped, (Strings{"old"}));
  Strings errors;
  for (const auto& e : r->errors) errors.push_back(e.shown(words_for_test()));
  EXPECT_EQ(errors, (Strings{"new：已存在同名服务器: new", "a b：服务器名称只能包含字母、数字、连字符和下划线"}));
  EXPECT_TRUE(bridge_written());
}

TEST_F(PiTest, UnparsableFileIsNeverOverwritten) {
  write("{\"servers\": [");
  const std::string path = file().string();
  // Reading is included beside the edits, so a broken file is reported and not shown as an empty
  // list. The wrappers bring the differing result types to one, so a single loop can check them.
  std::vector<std::function<Status<>()>> cmds = {
      [&] { return list_pi_mcp_servers(hosts, std::nullopt).ok() ? ok_unit() : Status<>(err("x")); },
      [&] { return add_pi_mcp_server(hosts, std::nullopt, stdio("n")); },
      [&] { return toggle_pi_mcp_server(hosts, std::nullopt, "n", true); },
      [&] { return remove_pi_mcp_server(hosts, std::nullopt, "n"); },
      [&] {
        auto r = import_pi_mcp_servers(hosts, std::nullopt, {stdio("n")});
        return r.ok() ? ok_unit() : Status<>(r.error());
      },
  };
  for (auto& c : cmds) EXPECT_FALSE(c().ok());
  auto l = list_pi_mcp_servers(hosts, std::nullopt);
  EXPECT_THAT(l.error().text().shown(words_for_test()), HasSubstr("Pi 的 MCP 配置格式有误，为避免覆盖已中止读取："));
  EXPECT_THAT(l.error().text().shown(words_for_test()), HasSubstr("（文件：" + path + "）"));
  // One comparison at the end is enough: had any command written the file, the half-finished text
  // would be gone.
  EXPECT_EQ(bt::read_text(file()), "{\"servers\": [");
  EXPECT_FALSE(bridge_written());
  // Validation comes before the file is read.
  EXPECT_EQ(add_pi_mcp_server(hosts, std::nullopt, stdio("")).error().text().shown(words_for_test()), "服务器名称不能为空");
}

// The table answers the engine's own rows as Pi's rows do: records in file
// order with their namesakes, the first of a name edited, the switch kept by
// an update, the bridge rewritten after every change but a removal.
TEST_F(PiTest, TheTableServesTheEngineRowsAlike) {
  // "z" stands first so that file order and name order differ, and the two "d" records differ only
  // in their commands, which tells them apart in the answer.
  write(R"({"servers": [{"name": "z", "command": "x"}, {"name": "d", "command": "x"}, {"name": "d", "command": "y"}]})");
  const McpTarget here{};
  auto answer = list_answer(hosts, pi_mcp_list(), here);
  ASSERT_TRUE(answer.ok()) << answer.error().text().shown(words_for_test());
  ASSERT_EQ(answer->size(), 3u);
  EXPECT_EQ((*answer)[0]["name"], "z");
  EXPECT_EQ((*answer)[2]["command"], "y");
  // Pi keeps a single list, so its rows carry no level.
  EXPECT_FALSE((*answer)[0].contains("scope"));
  EXPECT_EQ((*answer)[0]["serverType"], "stdio");

  EXPECT_EQ(add_server(hosts, pi_mcp_list(), here, StdioServer{"a b", "x", {}, {}}).error().text().shown(words_for_test()),
            "服务器名称只能包含字母、数字、连字符和下划线");
  EXPECT_EQ(add_server(hosts, pi_mcp_list(), here, StdioServer{"z", "x", {}, {}}).error().text().shown(words_for_test()),
            "已存在同名服务器: z");
  // Covers both refused adds, the bad name and the duplicate.
  EXPECT_FALSE(bridge_written());
  ASSERT_TRUE(add_server(hosts, pi_mcp_list(), here, HttpServer{"h", "http", "https://h", {{"A", "b"}}}).ok());
  EXPECT_TRUE(bridge_written());
  ASSERT_TRUE(toggle_server(hosts, pi_mcp_list(), here, "d", true).ok());
  EXPECT_TRUE(bridge_written());
  // Works on the first "d", which the toggle before it switched off, so it becomes "d2:off" in the
  // same place. The second "d" stays on and keeps its name.
  ASSERT_TRUE(update_server(hosts, pi_mcp_list(), here, "d", StdioServer{"d2", "node", {"s.js"}, {}}).ok());
  EXPECT_TRUE(bridge_written());
  EXPECT_EQ(names(), (Strings{"z", "d2:off", "d", "h"}));
  EXPECT_EQ(update_server(hosts, pi_mcp_list(), here, "zz", StdioServer{"b", "x", {}, {}}).error().text().shown(words_for_test()),
            "未找到服务器: zz");
  ASSERT_TRUE(remove_server(hosts, pi_mcp_list(), here, "d").ok());
  EXPECT_FALSE(bridge_written());
  // Only the second namesake was still called "d", so that is the record removed; the renamed one
  // is left.
  EXPECT_EQ(names(), (Strings{"z", "d2:off", "h"}));
  const Json saved = Json::parse(bt::read_text(file()))["servers"];
  EXPECT_EQ(saved[1]["args"], Json::array({"s.js"}));
  EXPECT_EQ(saved[2]["headers"], (Json{{"A", "b"}}));
  EXPECT_EQ(saved[2]["serverType"], "http");
}

TEST_F(PiTest, PathsAndRemoteWorkspaces) {
  // For a remote workspace the path is a shell expression that the host expands, since its home
  // and variables are not known here.
  EXPECT_EQ(get_pi_mcp_config_path(std::string("remote:h1")), "${PI_CODING_AGENT_DIR:-$HOME/.pi/agent}/pi-mcp-servers.json");
  // A value of blanks counts as unset and gives the default folder under the home.
  env.set("PI_CODING_AGENT_DIR", "   ");
  EXPECT_EQ(get_pi_mcp_config_path(std::nullopt), file().string());
  env.set("PI_CODING_AGENT_DIR", (dir / "pi").string());
  EXPECT_EQ(get_pi_mcp_config_path(std::nullopt), (dir / "pi/pi-mcp-servers.json").string());
  env.unset("PI_CODING_AGENT_DIR");

  const OptText ws = "remote:h1";
  ASSERT_TRUE(add_pi_mcp_server(hosts, ws, stdio("r")).ok());
  EXPECT_TRUE(stdfs::exists(dir / "remote/.pi/agent/pi-mcp-servers.json"));
  EXPECT_FALSE(stdfs::exists(file()));
  EXPECT_EQ(names(ws), (Strings{"r"}));
  // The extension is written on the host that holds the list, and the check after it shows that
  // none appears in the local home.
  EXPECT_TRUE(bridge_written("remote"));
  EXPECT_FALSE(bridge_written());
}

}  // namespace
}  // namespace brinvel::mcp_servers
