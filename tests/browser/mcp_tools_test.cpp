// The agents' browser tools on the headless shell, called as the MCP host
// calls them (the executor's registry and the tool run's guard): the record
// read before the target check, every tool run on its schema's example, the
// target check itself, tabs opened with their owner and device, listing and
// sharing by ownership, the disk tools' scope rule, page operations answered
// unchanged or classified, and the device and viewport reports. A stand-in
// page answers evaluations as the real page's report would; the window test
// drives a real page.
#include "browser/mcp_tools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "browser/bridge.h"
#include "browser/devices.h"
#include "browser/error_log.h"
#include "browser/monitor.h"
#include "browser/page_reports.h"
#include "browser/tabs.h"
#include "headless/child_views.h"
#include "headless/headless_app.h"
#include "mcp_host/audit.h"
#include "mcp_host/catalogue.h"
#include "mcp_host/schema_example.h"
#include "mcp_tool/tool.h"

namespace brinvel::browsertest {
namespace {

using namespace browser;
using mcp_host::RpcCall;
using mcp_tool::ToolContext;
using mcp_tool::ToolResult;

const mcp_tool::TokenScope kScoped = std::set<std::string>{"local"};

struct McpBrowserTools : ::testing::Test {
  shell::HeadlessApp app;
  shell::HeadlessChildViews& views = static_cast<shell::HeadlessChildViews&>(*app.state().try_get<shell::ChildViews>());
  mcp_tool::ToolRegistry registry;
  std::atomic<bool> answering{false};
  std::thread page;

  void SetUp() override {
    reset_browser_tabs_for_tests();
    reset_panel_records_for_tests();
    set_host_wait_for_tests(2, std::chrono::milliseconds(1));
    clear_browser_error_log_for_tests();
    register_browser_tools(registry, &app);
    shell::WindowOptions o;
    o.label = kHostWindow;
    o.width = 800;
    o.height = 600;
    ASSERT_TRUE(app.create_window(o).ok());
  }
  void TearDown() override {
    answering = false;
    if (page.joinable()) page.join();
  }
  void tab(const std::string& label, std::optional<std::string> owner) {
    shell::ChildViewOptions v;
    v.host = kHostWindow;
    v.label = label;
    ASSERT_TRUE(views.add(v).ok());
    register_browser_tab(label, owner);
  }
  // The tool run as the host runs it: guard, activity, executor, error ring.
  ToolResult call(const std::string& tool, const Json& args, std::optional<std::string> caller = std::nullopt,
                  mcp_tool::TokenScope scope = std::nullopt) {
    ToolContext ctx;
    ctx.scope = std::move(scope);
    return mcp_host::run_tool_with_audit(registry, ctx, RpcCall{tool, args, "test", std::move(caller)});
  }
  void expect_error(const std::string& tool, const Json& args, const std::string& kind, const std::string& message,
                    mcp_tool::TokenScope scope = std::nullopt) {
    auto r = call(tool, args, std::nullopt, std::move(scope));
    ASSERT_FALSE(r.ok()) << tool << " " << args.dump();
    EXPECT_EQ(mcp_tool::kind_word(r.error().kind), kind) << tool << " " << args.dump();
    EXPECT_EQ(r.error().message.shown(words_for_test()), message) << tool << " " << args.dump();
  }
  // A stand-in page behind `label`: every evaluation gets the answer `reply`
  // gives for its script (a report payload).
  void answer(const std::string& label, std::function<std::string(const std::string& script)> reply) {
    answering = true;
    std::size_t from = views.view(label)->scripts.size();
    page = std::thread([this, label, from, reply = std::move(reply)] {
      std::size_t next = from;
      static const std::regex id(R"(var __bid='(d\d+)')");
      while (answering) {
        auto v = views.view(label);
        if (v && v->scripts.size() > next) {
          std::string s = v->scripts[next++];
          std::smatch m;
          if (std::regex_search(s, m, id)) (void)embed_driver_report(label, m[1].str(), reply(s));
          continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  std::vector<Json> activity() {
    std::vector<Json> out;
    for (auto& e : app.events())
      if (e.event == "browser://ai-activity") out.push_back(e.payload);
    return out;
  }
};

// A call reaches a tool past the catalogue too (the program's own endpoint):
// the tool's record reads it before the target check, with the decoding's
// texts; a null is a value of a field of any JSON value, for the tool to judge.
TEST_F(McpBrowserTools, TheRecordIsReadBeforeTheTargetCheck) {
  tab("embed-a", std::nullopt);
  struct Case {
    const char* tool;
    Json args;
    const char* kind;
    std::string message;
  };
  const std::string kDecoding = "failed to deserialize parameters: ";
  const std::vector<Case> cases = {
      {"browser_click", Json{{"label", "preview-1"}}, "error", kDecoding + "missing field `selector`"},
      {"browser_click", Json{{"selector", "#a"}}, "error", kDecoding + "missing field `label`"},
      {"browser_click_at", Json{{"label", "embed-a"}, {"x", "10"}, {"y", 2}}, "error",
       kDecoding + "invalid type: string \"10\", expected f64 (field `x`)"},
      {"browser_upload", Json{{"label", "embed-a"}, {"selector", "#f"}, {"files", "a.png"}}, "error",
       kDecoding + "invalid type: string \"a.png\", expected a sequence (field `files`)"},
      {"browser_assert", Json{{"label", "embed-a"}, {"assertions", Json::object()}}, "error",
       kDecoding + "invalid type: map, expected a sequence (field `assertions`)"},
      {"browser_share", Json{{"label", "embed-a"}}, "error", kDecoding + "missing field `target`"},
      {"browser_open", Json::object(), "error", kDecoding + "missing field `url`"},
      {"browser_open", Json{{"url", "  "}}, "error", "无效地址: URL/路径为空"},
      {"browser_navigate", Json{{"label", "preview-1"}, {"url", "http://x/"}}, "error",
       "只能操作预览窗 extbrowser-* 或嵌入面板 embed-*，收到 label: preview-1"},
      {"browser_navigate", Json{{"label", "embed-gone"}, {"url", "http://x/"}}, "notfound",
       "预览目标不存在: embed-gone（先用 browser_list_windows 拿 label）"},
      {"browser_console", Json{{"label", "extbrowser-none"}}, "notfound",
       "预览目标不存在: extbrowser-none（先用 browser_list_windows 拿 label）"},
      {"browser_storage_set", Json{{"label", "embed-a"}, {"items", nullptr}}, "error",
       "items 必须是 { 键: 字符串值 } 对象"},
  };
  for (const auto& c : cases) expect_error(c.tool, c.args, c.kind, c.message);
  // A missing tab is a browser failure the error ring keeps; a missing argument too.
  auto ring = browser_error_log();
  ASSERT_FALSE(ring.empty());
  EXPECT_EQ(ring.front().tool, "browser_click");
}

TEST_F(McpBrowserTools, WithoutAWindowTheToolsSaySo) {
  mcp_tool::ToolRegistry bare;
  register_browser_tools(bare, nullptr);
  ToolContext ctx;
  auto open = bare.dispatch("browser_open", ctx, Json{{"url", "example.com"}});
  EXPECT_EQ(open.error().message.shown(words_for_test()), "Brinvel 主窗口未就绪（此能力仅在 App 运行时可用）");
  EXPECT_EQ(bare.dispatch("browser_list_windows", ctx, Json::object()).error().message.shown(words_for_test()), "Brinvel 主窗口未就绪");
  EXPECT_EQ(bare.dispatch("browser_click", ctx, Json{{"label", "embed-a"}, {"selector", "a"}}).error().message.shown(words_for_test()),
            "Brinvel 主窗口未就绪（此能力仅在 App 运行时可用）");
  // The presets need neither a tab nor a window.
  auto presets = bare.dispatch("browser_device_presets", ctx, Json::object());
  ASSERT_TRUE(presets.ok());
  EXPECT_EQ((*presets)["presets"].size(), 7u);
}

// Every tool the browser declares is published, and runs on an example of
// its published schema sent through the catalogue's decoding (the path an
// agent's call takes): its record reads the call, and without a window each
// tool answers that the window is not ready (the presets answer), never that
// it could not read its arguments.
TEST(McpBrowserCatalogue, EveryToolRunsOnItsSchemasExample) {
  mcp_tool::ToolRegistry bare;
  register_browser_tools(bare, nullptr);
  auto declared = bare.catalogue();
  ASSERT_TRUE(declared.ok()) << declared.error().text().shown(words_for_test());
  ASSERT_FALSE((*declared)["tools"].empty());
  const auto& router = mcp_host::mcp_tool_router();
  for (const auto& t : (*declared)["tools"]) {
    const std::string name = t["name"];
    SCOPED_TRACE(name);
    const auto* route = router.find(name);
    ASSERT_NE(route, nullptr);
    for (bool all_fields : {false, true}) {
      Json args = mcp_test::schema_example(route->definition.at("inputSchema"), all_fields);
      // A tab's label, so that the call gets past the label's prefix.
      if (args.contains("label")) args["label"] = "embed-x";
      auto decoded = router.decode_args(*route, args);
      ASSERT_TRUE(decoded.ok()) << args.dump() << ": " << decoded.error().text().shown(words_for_test());
      auto read = bare.reads_args(name, *decoded);
      ASSERT_TRUE(read.has_value()) << "a handler of the call's JSON, not of its record";
      EXPECT_TRUE(read->ok()) << decoded->dump() << ": " << read->error().text().shown(words_for_test());
      auto r = bare.dispatch(name, ToolContext{}, *decoded);
      if (!r.ok()) {
        EXPECT_EQ(r.error().message.shown(words_for_test()).rfind("Brinvel 主窗口未就绪", 0), 0u) << r.error().message.shown(words_for_test());
      }
    }
  }
}

TEST_F(McpBrowserTools, OpenRecordsTheOwnerAndTheDevice) {
  struct Case {
    Json device;
    std::string note_part, mode;
  };
  const std::vector<Case> cases = {
      {nullptr, "画幅由后端自动判定", "desktop"},
      {"  ", "画幅由后端自动判定", "desktop"},
      {"nokia", "画幅由后端自动判定", "desktop"},
      {"pc", "已强制 PC 画幅打开", "desktop"},
      {"mobile", "的手机画幅打开。", "iphone15pro"},
      {"desktop-1440", "的桌面固定视口打开", "desktop-1440"},
  };
  for (const auto& c : cases) {
    Json args{{"url", "127.0.0.1:9/page"}, {"proxy", false}};
    if (!c.device.is_null()) args["device"] = c.device;
    auto r = call("browser_open", args, std::string("sess-A"));
    ASSERT_TRUE(r.ok()) << r.error().message.shown(words_for_test());
    std::string label = (*r)["label"];
    EXPECT_TRUE(std::regex_match(label, std::regex(R"(embed-ext-\d+)"))) << label;
    EXPECT_EQ((*r)["url"], "http://127.0.0.1:9/page");
    EXPECT_NE((*r)["note"].get<std::string>().find(c.note_part), std::string::npos) << c.device;
    EXPECT_EQ((*r)["device"]["mode"], c.mode) << c.device;
    EXPECT_EQ((*r)["automation"]["full"], false);
    EXPECT_TRUE(views.exists(label));
    auto owner = panel_ownership(label);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->owner, "sess-A");
    EXPECT_EQ(is_forced_desktop(label), c.device == "pc");
  }
  auto opened = activity();
  ASSERT_EQ(opened.size(), cases.size());
  EXPECT_EQ(opened[0]["kind"], "open");
  EXPECT_EQ(opened[0]["tool"], "browser_open");
  // The report lists every browser tool as available in a tab, and the
  // note warns of none; what still answers "[unsupported]" is named with
  // its reason.
  auto r = call("browser_open", Json{{"url", "http://127.0.0.1:9/"}, {"proxy", false}});
  ASSERT_TRUE(r.ok());
  auto note = (*r)["note"].get<std::string>();
  EXPECT_EQ(note.find("[unsupported]"), std::string::npos) << note;
  const Json& caps = (*r)["automation"];
  std::set<std::string> available, registered;
  for (auto& name : caps["available"]) available.insert(name.get<std::string>());
  for (auto& name : mcp_host::executor_tool_names())
    if (name.rfind("browser_", 0) == 0 && registry.has(name)) registered.insert(name);
  EXPECT_EQ(registered.size(), 42u);
  EXPECT_EQ(available, registered);
  EXPECT_EQ(caps["available"].size(), 42u);  // each once
  EXPECT_TRUE(caps["unavailable"].empty());
  for (auto& u : caps["unsupported"]) EXPECT_FALSE(u["reason"].get<std::string>().empty()) << u.dump();
  EXPECT_FALSE(panel_ownership((*r)["label"])->owner);  // no caller: an unowned tab
}

TEST_F(McpBrowserTools, ListingAndSharingFollowOwnership) {
  tab("embed-mine", "A");
  tab("embed-free", std::nullopt);
  tab("embed-theirs", "B");
  auto listed = [&](std::optional<std::string> caller) {
    auto r = call("browser_list_windows", Json::object(), std::move(caller));
    EXPECT_TRUE(r.ok());
    std::set<std::string> out;
    for (auto& l : (*r)["windows"]) out.insert(l.get<std::string>());
    return out;
  };
  EXPECT_EQ(listed("A"), (std::set<std::string>{"embed-mine", "embed-free"}));
  EXPECT_EQ(listed(std::nullopt), (std::set<std::string>{"embed-free"}));

  auto denied = call("browser_share", Json{{"label", "embed-theirs"}, {"target", "A"}}, std::string("A"));
  EXPECT_EQ(mcp_tool::kind_word(denied.error().kind), "denied");
  EXPECT_EQ(denied.error().message.shown(words_for_test()), "只有面板归属会话可设置共享: embed-theirs");
  auto shared = call("browser_share", Json{{"label", "embed-theirs"}, {"target", "A"}}, std::string("B"));
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ(shared->dump(), R"({"label":"embed-theirs","ok":true,"sharedWith":"A"})");
  EXPECT_EQ(listed("A"), (std::set<std::string>{"embed-mine", "embed-free", "embed-theirs"}));
  EXPECT_EQ(listed("C"), (std::set<std::string>{"embed-free"}));
  // "ALL" is a session id like any other; "all" is everybody.
  ASSERT_TRUE(call("browser_share", Json{{"label", "embed-mine"}, {"target", "ALL"}}, std::string("A")).ok());
  EXPECT_EQ(listed("C"), (std::set<std::string>{"embed-free"}));
  ASSERT_TRUE(call("browser_share", Json{{"label", "embed-mine"}, {"target", "all"}}, std::string("A")).ok());
  EXPECT_EQ(listed("C"), (std::set<std::string>{"embed-free", "embed-mine"}));
  // Anybody may share an unowned tab; a live view the registry does not know is "notfound".
  EXPECT_TRUE(call("browser_share", Json{{"label", "embed-free"}, {"target", "X"}}).ok());
  shell::ChildViewOptions v;
  v.host = kHostWindow;
  v.label = "embed-stray";
  ASSERT_TRUE(views.add(v).ok());
  auto stray = call("browser_share", Json{{"label", "embed-stray"}, {"target", "X"}}, std::string("A"));
  EXPECT_EQ(mcp_tool::kind_word(stray.error().kind), "notfound");
  EXPECT_EQ(stray.error().message.shown(words_for_test()), "面板不存在或已关闭: embed-stray");

  // The tool run keeps other sessions out before any tool runs, and tells
  // the window when an agent acts in a tab.
  auto refused = call("browser_close", Json{{"label", "embed-theirs"}}, std::string("C"));
  EXPECT_EQ(mcp_tool::kind_word(refused.error().kind), "denied");
  EXPECT_TRUE(views.exists("embed-theirs"));
  auto closed = call("browser_close", Json{{"label", "embed-theirs"}}, std::string("A"));
  ASSERT_TRUE(closed.ok()) << closed.error().message.shown(words_for_test());
  EXPECT_FALSE(views.exists("embed-theirs"));
  EXPECT_FALSE(panel_ownership("embed-theirs"));
  auto acts = activity();
  ASSERT_EQ(acts.size(), 1u);
  EXPECT_EQ(acts[0].dump(), R"({"kind":"act","childLabel":"embed-theirs","tool":"browser_close"})");
  auto again = call("browser_close", Json{{"label", "embed-theirs"}}, std::string("A"));
  EXPECT_EQ(mcp_tool::kind_word(again.error().kind), "notfound");
}

TEST_F(McpBrowserTools, DiskToolsNeedAFullScopeToken) {
  tab("embed-a", std::nullopt);
  const std::string kDenied =
      "读写本机文件的浏览器工具（browser_upload / browser_upload_by_click / browser_paste_file、指定 dir 的 "
      "browser_download）需完整作用域 token（per-install）；scoped token 不可跨项目读写磁盘";
  for (const auto& [tool, args] : std::vector<std::pair<std::string, Json>>{
           {"browser_upload", Json{{"label", "embed-a"}, {"selector", "#f"}, {"files", {"/etc/hostname"}}}},
           {"browser_upload_by_click", Json{{"label", "embed-a"}, {"clickSelector", "#b"}, {"files", {"/etc/hostname"}}}},
           {"browser_paste_file", Json{{"label", "embed-a"}, {"selector", "#d"}, {"files", {"/etc/hostname"}}}},
           {"browser_download", Json{{"label", "embed-a"}, {"url", "http://127.0.0.1:9/f"}, {"dir", "/tmp"}}},
       })
    expect_error(tool, args, "denied", kDenied, kScoped);
  // With a full-scope token the same upload goes on to the tool's own checks of its files.
  auto full = call("browser_upload", Json{{"label", "embed-a"}, {"selector", "#f"}, {"files", {"/no/such/file"}}});
  EXPECT_EQ(mcp_tool::kind_word(full.error().kind), "notfound");
  EXPECT_EQ(full.error().message.shown(words_for_test()), "文件不存在或不是文件: /no/such/file");
  // A download into the program's own cache is no disk right of the agent's.
  auto cached = call("browser_download", Json{{"label", "embed-x"}, {"url", "http://127.0.0.1:9/f"}}, std::nullopt, kScoped);
  EXPECT_EQ(mcp_tool::kind_word(cached.error().kind), "notfound");
}

// A token limited to workspaces opens web pages only: a file address (given
// as such or as a path) is refused before any tab opens, wherever the tools
// take an address, and so is acting in a tab that shows a local file.
TEST_F(McpBrowserTools, ScopedTokensOpenWebPagesOnly) {
  const std::vector<std::pair<std::string, Json>> refused = {
      {"browser_open", Json{{"url", "file:///tmp/secret.txt"}}},
      {"browser_open", Json{{"url", "  FILE:///tmp/secret.txt"}}},
      {"browser_open", Json{{"url", "/tmp/secret.txt"}}},
      {"browser_navigate", Json{{"label", "embed-web"}, {"url", "file:///etc/passwd"}}},
      {"browser_download", Json{{"label", "embed-web"}, {"url", "file:///etc/passwd"}}},
      {"browser_get_cookies", Json{{"label", "embed-web"}, {"urls", {"https://a.test/", "file:///etc"}}}},
      // The addresses a replayed sequence goes to, as a step or a click's way round.
      {"browser_recording_replay",
       Json{{"label", "embed-web"},
            {"actions", Json::array({Json{{"type", "click"}, {"selector", "#a"}},
                                     Json{{"type", "goto"}, {"url", "file:///etc/passwd"}}})}}},
      {"browser_recording_replay",
       Json{{"label", "embed-web"},
            {"actions", Json::array({Json{{"type", "click"}, {"selector", "#a"}, {"href", "file:///etc/passwd"}}})}}},
      {"browser_eval_result", Json{{"label", "embed-file"}, {"expression", "document.body.innerText"}}},
      {"browser_snapshot", Json{{"label", "embed-file"}}},
  };
  tab("embed-web", std::nullopt);
  tab("embed-file", std::nullopt);
  note_tab_url(app, "embed-web", "https://a.test/");
  note_tab_url(app, "embed-file", "file:///tmp/secret.txt");
  const auto tabs_before = views.labels().size();
  for (const auto& [tool, args] : refused) {
    auto r = call(tool, args, std::nullopt, kScoped);
    ASSERT_FALSE(r.ok()) << tool << " " << args.dump();
    EXPECT_EQ(mcp_tool::kind_word(r.error().kind), "denied") << tool << " " << args.dump();
    EXPECT_NE(r.error().message.shown(words_for_test()).find("file:///"), std::string::npos) << r.error().message.shown(words_for_test());
  }
  EXPECT_EQ(views.labels().size(), tabs_before) << "no tab opened";
  // A replay given no steps goes by the tab's recording, which the pages it
  // showed write: a step there to a file is refused as one in the call. A
  // tab of another session with the same recording answers as none at all,
  // and so does a closed tab, whose recording stays behind it.
  tab("embed-theirs", std::string("A"));
  for (const char* page_step : {R"({"type":"goto","url":"file:///etc/passwd"})",
                                R"({"type":"click","selector":"#a","href":"file:///etc/passwd"})"}) {
    SCOPED_TRACE(page_step);
    for (const char* label : {"embed-web", "embed-theirs", "embed-none"}) {
      clear_panel_actions(label);
      ASSERT_TRUE(record_page_action(label, page_step).ok());
    }
    auto r = call("browser_recording_replay", Json{{"label", "embed-web"}}, std::nullopt, kScoped);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(mcp_tool::kind_word(r.error().kind), "denied");
    EXPECT_NE(r.error().message.shown(words_for_test()).find("file:///etc/passwd"), std::string::npos)
        << r.error().message.shown(words_for_test());
    auto theirs = call("browser_recording_replay", Json{{"label", "embed-theirs"}}, std::string("C"), kScoped);
    auto none = call("browser_recording_replay", Json{{"label", "embed-none"}}, std::string("C"), kScoped);
    ASSERT_FALSE(theirs.ok());
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(mcp_tool::kind_word(theirs.error().kind), "notfound");
    EXPECT_EQ(std::regex_replace(theirs.error().message.shown(words_for_test()), std::regex("embed-theirs"), "<v>"),
              std::regex_replace(none.error().message.shown(words_for_test()), std::regex("embed-none"), "<v>"));
  }
  // Web pages stay open to it; a full-scope token may open a file.
  auto web = call("browser_open", Json{{"url", "127.0.0.1:9/page"}, {"proxy", false}}, std::nullopt, kScoped);
  ASSERT_TRUE(web.ok()) << web.error().message.shown(words_for_test());
  // The stand-in page moves to the address it is sent to.
  answer("embed-web", [this](const std::string&) {
    views.navigate("embed-web", "http://127.0.0.1:9/");
    return std::string(R"({"ok":true,"value":"http://127.0.0.1:9/"})");
  });
  auto nav = call("browser_navigate", Json{{"label", "embed-web"}, {"url", "http://127.0.0.1:9/"}}, std::nullopt, kScoped);
  EXPECT_TRUE(nav.ok()) << nav.error().message.shown(words_for_test());
  auto file = call("browser_open", Json{{"url", "file:///tmp/secret.txt"}, {"proxy", false}});
  ASSERT_TRUE(file.ok()) << file.error().message.shown(words_for_test());
}

TEST_F(McpBrowserTools, PageOperationsAnswerUnchangedOrClassified) {
  tab("embed-a", std::nullopt);
  answer("embed-a", [](const std::string& script) -> std::string {
    if (script.find("throw-me") != std::string::npos) return R"({"ok":false,"error":"ReferenceError: boom"})";
    if (script.find("innerWidth") != std::string::npos && script.find("offscreen") != std::string::npos)
      return R"({"ok":true,"value":{"width":800,"height":600,"offscreen":{"right":0,"below":2200,"containers":[]}}})";
    if (script.find("headings") != std::string::npos) return R"({"ok":true,"value":{"page":{"title":"T","headings":[]},"elements":1,"cut":false,"shut":[]}})";
    if (script.find("document.querySelector('table')") != std::string::npos) return R"({"ok":true,"value":null})";
    return R"({"ok":true,"value":{"n":1}})";
  });
  auto value = call("browser_eval_result", Json{{"label", "embed-a"}, {"expression", "1"}});
  ASSERT_TRUE(value.ok()) << value.error().message.shown(words_for_test());
  EXPECT_EQ(value->dump(), R"({"label":"embed-a","result":{"ok":true,"value":{"n":1}}})");
  auto thrown = call("browser_eval_result", Json{{"label", "embed-a"}, {"expression", "throw-me"}});
  EXPECT_EQ(mcp_tool::kind_word(thrown.error().kind), "error");
  EXPECT_NE(thrown.error().message.shown(words_for_test()).find("ReferenceError: boom"), std::string::npos);
  // The operation's tag becomes the kind; its text stays.
  auto table = call("browser_extract_table", Json{{"label", "embed-a"}});
  EXPECT_EQ(mcp_tool::kind_word(table.error().kind), "notfound");
  EXPECT_EQ(table.error().message.shown(words_for_test()), "未找到 <table>");

  auto snap = call("browser_snapshot", Json{{"label", "embed-a"}});
  ASSERT_TRUE(snap.ok()) << snap.error().message.shown(words_for_test());
  EXPECT_EQ((*snap)["snapshot"]["title"], "T");
  EXPECT_EQ((*snap)["device"]["mode"], "desktop");
  EXPECT_EQ((*snap)["viewport"]["note"].get<std::string>().rfind("注意：页面下方还有 2200px 未出现在画面里。", 0), 0u);
}

TEST(McpBrowserReports, DeviceAndViewportNotes) {
  reset_browser_tabs_for_tests();
  EXPECT_EQ(describe_panel_device("embed-r").dump(), R"({"mode":"desktop","note":"响应式（按窗口宽度铺满），非移动端模拟"})");
  auto mode = device_mode_from_preset("iphone15pro");
  ASSERT_TRUE(mode);
  mode->landscape = true;
  put_device_mode("embed-r", *mode);
  auto d = describe_panel_device("embed-r");
  EXPECT_EQ(d["width"], 852);
  EXPECT_EQ(d["height"], 393);
  EXPECT_EQ(d["mode"], "iphone15pro");
  EXPECT_EQ(d["mobile"], true);
  forget_tab_device_state("embed-r");

  const std::string kClear = "截图/坐标都以这个视口为准；当前未探测到画面外内容";
  struct Case {
    const char* measure;
    std::string starts;
  };
  const std::vector<Case> cases = {
      {R"({"offscreen":{"right":0,"below":0,"containers":[]}})", kClear},
      {R"({"offscreen":{"right":0,"below":2200}})", "注意：页面下方还有 2200px 未出现在画面里。"},
      {R"({"offscreen":{"right":5,"below":0,"containers":[{"hiddenRight":300,"hiddenBottom":0},{"hiddenRight":6,"hiddenBottom":40}]}})",
       "注意：页面右侧还有 5px、内部滚动容器右侧藏了 300px、内部滚动容器下方藏了 40px 未出现在画面里。"},
      {R"({"offscreen":{"right":"9","below":1.5}})", kClear},
      {R"({"offscreen":{"right":0,"containers":"none"}})", kClear},
      {"null", kClear},
  };
  for (const auto& c : cases)
    EXPECT_EQ(viewport_note(Json::parse(c.measure)).rfind(c.starts, 0), 0u) << c.measure;
  // A warning points past the picture, and says that a fixed wide viewport does not apply here.
  auto note = viewport_note(Json::parse(cases[1].measure));
  EXPECT_NE(note.find("本平台的桌面固定视口（desktop-1440 / desktop-1920）不生效"), std::string::npos) << note;
  EXPECT_EQ(note.find("Windows"), std::string::npos) << note;
}

}  // namespace
}  // namespace brinvel::browsertest
