// Grok's list through a stand-in `grok` on PATH that records its argument
// vector and answers from files, so the exact command lines are checked.
#include <gmock/gmock.h>

#include <functional>

#include "base/testing.h"
#include "mcp_servers/grok.h"

namespace brinvel::mcp_servers {
namespace {

namespace bt = brinvel::testing;

// The tests see grok only through files: the log tells what was run, "listing" supplies the output
// of the list command, and the presence of "fail" makes each run fail.
class GrokTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(dir / "bin");
    stdfs::create_directories(dir / "home");
    // Every argument goes on its own line and "---" closes the run. This is logged before "fail"
    // is looked at, so failed runs are counted too. The list check is on $2 because $1 is "mcp".
    bt::write_script(dir / "bin/grok",
                         "#!/bin/sh\n"
                         "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"" + log().string() + "\"\n"
                         "echo --- >> \"" + log().string() + "\"\n"
                         "if [ -f \"" + (dir / "fail").string() + "\" ]; then echo 'boom' >&2; exit 3; fi\n"
                         "[ \"$2\" = list ] && cat \"" + (dir / "listing").string() + "\"\n"
                         "exit 0\n");
    env.set("PATH", (dir / "bin").string() + ":" + std::getenv("PATH")).set("HOME", (dir / "home").string());
  }
  // The file appears with the first run, so its absence shows that grok was not started.
  stdfs::path log() const { return dir / "argv.log"; }
  // The argument vectors of every run, one per run.
  std::vector<Strings> runs() {
    // Starts with one open vector, and each "---" opens another. One run of mcp, remove, a is read
    // as that vector plus an empty one, which is popped at the end. An argument that holds a line
    // break or equals "---" would be split wrongly.
    std::vector<Strings> out(1);
    std::istringstream in(bt::read_text(log()));
    for (std::string line; std::getline(in, line);) {
      if (line == "---") out.emplace_back();
      else out.back().push_back(line);
    }
    out.pop_back();
    return out;
  }
  bt::TempDir dir;
  bt::EnvGuard env;
  RemoteShells hosts;
};

TEST_F(GrokTest, ChangesRunTheDocumentedCommandLines) {
  // Covers three clean-ups at once: the scope is lower-cased, the name loses its blanks, and
  // "it's" must arrive as one argument with its quote.
  ASSERT_TRUE(add_grok_mcp_server(hosts, McpTarget{std::nullopt, std::nullopt, std::string("Project")},
                                  StdioServer{" s ", "npx", {"-y", "it's"}, {}})
                  .ok());
  // Without a scope the command says user, and the type "SSE" becomes sse.
  ASSERT_TRUE(add_grok_mcp_server(hosts, McpTarget{}, HttpServer{"h", "SSE", "https://u", {{"A", "1"}}}).ok());
  ASSERT_TRUE(toggle_grok_mcp_server(hosts, McpTarget{}, "h", true).ok());
  // A scope of "local" is sent as user. The name changes, so this call needs two runs.
  ASSERT_TRUE(update_grok_mcp_server(hosts, McpTarget{std::nullopt, std::nullopt, std::string("local")}, "a",
                                     StdioServer{"b", "x", {}, {{"K", "v"}}})
                  .ok());
  ASSERT_TRUE(update_grok_mcp_server(hosts, McpTarget{}, "b ", StdioServer{" b", "x", {}, {}}).ok());
  auto r = runs();
  // Five calls make six runs, since only the rename from "a" to "b" takes both an add and a
  // remove.
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[0], (Strings{"mcp", "add", "--scope", "project", "s", "--", "npx", "-y", "it's"}));
  EXPECT_EQ(r[1], (Strings{"mcp", "add", "--transport", "sse", "--scope", "user", "--header", "A: 1", "h", "https://u"}));
  EXPECT_EQ(r[2], (Strings{"mcp", "disable", "h"}));
  EXPECT_EQ(r[3], (Strings{"mcp", "add", "--scope", "user", "-e", "K=v", "b", "--", "x"}));
  // The remove comes after the add, so the old server is still there if adding the new one fails.
  EXPECT_EQ(r[4], (Strings{"mcp", "remove", "a"}));
  EXPECT_EQ(r[5], (Strings{"mcp", "add", "--scope", "user", "b", "--", "x"})) << "same name after trimming: no remove";
}

TEST_F(GrokTest, BlankArgumentsAreRefusedBeforeAnyRun) {
  EXPECT_EQ(add_grok_mcp_server(hosts, McpTarget{}, StdioServer{" ", "x", {}, {}}).error().text().shown(words_for_test()),
            "名称和命令不能为空");
  EXPECT_EQ(add_grok_mcp_server(hosts, McpTarget{}, HttpServer{"n", "http", "  ", {}}).error().text().shown(words_for_test()),
            "名称和 URL 不能为空");
  EXPECT_EQ(remove_grok_mcp_server(hosts, McpTarget{}, "").error().text().shown(words_for_test()), "名称不能为空");
  EXPECT_EQ(toggle_grok_mcp_server(hosts, McpTarget{}, "", true).error().text().shown(words_for_test()), "名称不能为空");
  EXPECT_FALSE(stdfs::exists(log()));
}

// A name, URL, environment or header name from the form that starts with
// "-" would be read by grok as an option of `grok mcp` (another scope, its
// help): it is refused in words and grok never runs; a value after "=" or
// ": ", and a server's own arguments after "--", stay as they are.
TEST_F(GrokTest, WordsThatWouldReadAsOptionsAreRefusedBeforeAnyRun) {
  struct Case {
    const char* name;
    // Kept as a function so that each change runs inside the loop, where its result is matched
    // with its own row.
    std::function<Status<>()> change;
    std::string said;
  };
  const McpTarget t{};
  // Names are trimmed before the check, so " --scope" and "\t--all" are caught and quoted without
  // the blanks. The name "A=B" with value 1 would be passed as A=B=1 and split into A and B=1. A
  // colon or line break in a header would likewise move the border between name and value or start
  // another header.
  const Case cases[] = {
      {"stdio name", [&] { return add_grok_mcp_server(hosts, t, StdioServer{" --scope", "x", {}, {}}); },
       "名称「--scope」以 - 开头，grok 会把它当成选项，未执行"},
      {"environment name", [&] { return add_grok_mcp_server(hosts, t, StdioServer{"s", "x", {}, {{"-h", "1"}}}); },
       "环境变量名「-h」以 - 开头，grok 会把它当成选项，未执行"},
      {"http name", [&] { return add_grok_mcp_server(hosts, t, HttpServer{"--help", "http", "https://u", {}}); },
       "名称「--help」以 - 开头，grok 会把它当成选项，未执行"},
      {"url", [&] { return add_grok_mcp_server(hosts, t, HttpServer{"h", "http", "--transport=stdio", {}}); },
       "URL「--transport=stdio」以 - 开头，grok 会把它当成选项，未执行"},
      {"header name", [&] { return add_grok_mcp_server(hosts, t, HttpServer{"h", "http", "https://u", {{"-s", "v"}}}); },
       "请求头名「-s」以 - 开头，grok 会把它当成选项，未执行"},
      {"environment name holding =", [&] { return add_grok_mcp_server(hosts, t, StdioServer{"s", "x", {}, {{"A=B", "1"}}}); },
       "环境变量名「A=B」不能为空，也不能含 = 或 NUL：启动服务器时会在第一个 = 处拆开，未保存"},
      {"empty environment name", [&] { return add_grok_mcp_server(hosts, t, StdioServer{"s", "x", {}, {{"", "1"}}}); },
       "环境变量名「」不能为空，也不能含 = 或 NUL：启动服务器时会在第一个 = 处拆开，未保存"},
      {"header name holding a colon", [&] { return add_grok_mcp_server(hosts, t, HttpServer{"h", "http", "https://u", {{"X-A: b", "v"}}}); },
       "请求头名「X-A: b」不是合法的请求头名（只能含字母、数字和 !#$%&'*+-.^_`|~），未保存"},
      {"header name with a line break", [&] { return add_grok_mcp_server(hosts, t, HttpServer{"h", "http", "https://u", {{"X\r\nY", "v"}}}); },
       "请求头名「X\r\nY」不是合法的请求头名（只能含字母、数字和 !#$%&'*+-.^_`|~），未保存"},
      {"header value with a line break", [&] { return add_grok_mcp_server(hosts, t, HttpServer{"h", "http", "https://u", {{"X-A", "v\r\nX-B: w"}}}); },
       "请求头「X-A」的值含换行或 NUL，不能作为请求头发送，未保存"},
      {"removed name", [&] { return remove_grok_mcp_server(hosts, t, "-s"); },
       "名称「-s」以 - 开头，grok 会把它当成选项，未执行"},
      {"toggled name", [&] { return toggle_grok_mcp_server(hosts, t, "\t--all", false); },
       "名称「--all」以 - 开头，grok 会把它当成选项，未执行"},
      {"old name of a rename", [&] { return update_grok_mcp_server(hosts, t, "--all", StdioServer{"b", "x", {}, {}}); },
       "名称「--all」以 - 开头，grok 会把它当成选项，未执行"},
  };
  for (const auto& c : cases) {
    auto r = c.change();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text().shown(words_for_test()), c.said) << c.name;
  }
  EXPECT_FALSE(stdfs::exists(log())) << "grok ran for a refused word";
  // Dashes are fine where grok does not look for options: K=-v=1 begins with K, and the second
  // "--" comes after the one that ends grok's own options.
  ASSERT_TRUE(add_grok_mcp_server(hosts, t, StdioServer{"s", "npx", {"-y", "--", "-x"}, {{"K", "-v=1"}}}).ok());
  ASSERT_TRUE(add_grok_mcp_server(hosts, t, HttpServer{"h", "http", "https://u", {{"X-Api_Key.2", "a: b"}}}).ok());
  // Exactly these two runs are in the log, so the refused changes above left nothing behind.
  EXPECT_EQ(runs(), (std::vector<Strings>{{"mcp", "add", "--scope", "user", "-e", "K=-v=1", "s", "--", "npx", "-y", "--", "-x"},
                                          {"mcp", "add", "--transport", "http", "--scope", "user", "--header", "X-Api_Key.2: a: b", "h", "https://u"}}));
}

TEST_F(GrokTest, FailedRenameAddKeepsTheOldServer) {
  bt::write_text(dir / "fail", "");
  auto r = update_grok_mcp_server(hosts, McpTarget{}, "a", StdioServer{"b", "x", {}, {}});
  ASSERT_FALSE(r.ok());
  // The message carries grok's stderr without the newline that echo added.
  EXPECT_EQ(r.error().text().shown(words_for_test()), "grok mcp 执行失败: boom");
  EXPECT_EQ(runs().size(), 1u) << "remove is not run after a failed add";
}

TEST_F(GrokTest, ListingIsReadStrictly) {
  struct Case {
    std::string listing;
    std::string expect;  // "name:scope:type:disabled,..." or "error"
  };
  // No output at all is an empty list, not an error. Scope defaults to user, a url makes the entry
  // http even when empty, and a blank type is ignored. The order of grok's answer is kept, b
  // before a. One entry without a name, args that are no array, or text after the array fails the
  // whole listing.
  std::vector<Case> cases = {
      {"", ""},
      {"[]", ""},
      {R"([{"name":"a","url":""}])", "a:user:http:0"},
      {R"([{"name":"b","enabled":false,"type":" "},{"name":"a","scope":"project","command":"x"}])",
       "b:user:stdio:1,a:project:stdio:0"},
      {R"([{"url":"x"}])", "error"},
      {R"([{"name":"a","args":"x"}])", "error"},
      {R"([] trailing)", "error"},
  };
  for (auto& c : cases) {
    bt::write_text(dir / "listing", c.listing);
    auto l = list_grok_mcp_servers(hosts, McpTarget{});
    if (c.expect == "error") {
      ASSERT_FALSE(l.ok()) << c.listing;
      EXPECT_THAT(l.error().text().shown(words_for_test()), ::testing::StartsWith("解析 MCP 列表失败: "));
      continue;
    }
    ASSERT_TRUE(l.ok()) << c.listing << ": " << l.error().text().shown(words_for_test());
    // Joins the servers with commas in the order returned, so a changed order fails as well.
    std::string seen;
    for (auto& i : *l)
      seen += (seen.empty() ? "" : ",") + i.name + ":" + i.scope + ":" + i.server_type + ":" + (i.disabled ? "1" : "0");
    EXPECT_EQ(seen, c.expect) << c.listing;
  }
}

TEST_F(GrokTest, MissingCliAsksWhetherItIsInstalled) {
  stdfs::remove(dir / "bin/grok");
  // PATH is cut down to the directory that is now empty, otherwise a grok installed on the machine
  // would be found and run.
  env.set("PATH", (dir / "bin").string());
  auto r = list_grok_mcp_servers(hosts, McpTarget{});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text().shown(words_for_test()), ::testing::StartsWith("执行 grok mcp 失败（是否已安装 Grok CLI？）"));
}

}  // namespace
}  // namespace brinvel::mcp_servers
