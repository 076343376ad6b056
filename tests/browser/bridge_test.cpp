// The evaluation bridge and the report channels: a page's report reaches the
// waiting evaluation only from its own tab, time limits and page failures
// come back as their texts, the monitor's rings merge by sequence number, and
// design picks are broadcast only from tabs in design mode.
#include "browser/bridge.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include "browser/design.h"
#include "browser/error_log.h"
#include "browser/monitor.h"
#include "browser/page_scripts.h"
#include "browser/recording.h"
#include "browser/tabs.h"
#include "headless/child_views.h"
#include "headless/headless_app.h"
#include "mcp_tool/tool.h"

namespace brinvel::browsertest {
namespace {

using namespace browser;

struct Bridge : ::testing::Test {
  shell::HeadlessApp app;
  shell::HeadlessChildViews& views = static_cast<shell::HeadlessChildViews&>(*app.state().try_get<shell::ChildViews>());
  void SetUp() override {
    reset_browser_tabs_for_tests();
    reset_panel_records_for_tests();
    shell::WindowOptions o;
    o.label = kHostWindow;
    ASSERT_TRUE(app.create_window(o).ok());
    shell::ChildViewOptions v;
    v.host = kHostWindow;
    v.label = "embed-a";
    ASSERT_TRUE(views.add(v).ok());
    v.label = "embed-b";
    ASSERT_TRUE(views.add(v).ok());
    views.on_page_load(note_page_load);
  }
  void TearDown() override {
    for (const char* l : {"embed-a", "embed-b"}) views.load(l, shell::PageLoad::Closed);
  }
  // The number of scripts the view of `label` was sent.
  size_t sent(const std::string& label) { return views.view(label) ? views.view(label)->scripts.size() : 0; }
  // Runs `op` on a thread of its own once the evaluation registry has `waiting` entries.
  template <class F>
  auto once_waiting(size_t waiting, F op) {
    while (pending_evaluations() < waiting) std::this_thread::yield();
    return op();
  }
  // Answers the next evaluation sent to `label` as the page would, from `from`.
  std::thread answer(const std::string& label, const std::string& from, std::string payload) {
    size_t seen = views.view(label) ? views.view(label)->scripts.size() : 0;
    return std::thread([this, label, from, payload, seen] {
      for (int i = 0; i < 400; ++i) {
        auto v = views.view(label);
        if (v && v->scripts.size() > seen) {
          std::smatch m;
          static const std::regex id(R"(var __bid='(d\d+)')");
          if (std::regex_search(v->scripts.back(), m, id)) {
            (void)embed_driver_report(from, m[1].str(), payload);
            return;
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  // embed-a shows `page`, and a navigation to `path` (on 127.0.0.1:9) is
  // under way: its script was sent and answered, its load not yet begun.
  std::future<S> navigation_from(const std::string& page, const std::string& path) {
    views.load("embed-a", shell::PageLoad::Started);
    shell::PageLoadEvent committed;
    committed.phase = shell::PageLoad::Committed;
    committed.url = page;
    views.load("embed-a", committed);
    views.load("embed-a", shell::PageLoad::Finished);
    size_t before = sent("embed-a");
    auto assigned = answer("embed-a", "embed-a", R"({"ok":true,"value":"http://127.0.0.1:9)" + path + "\"}");
    auto navigate = std::async(std::launch::async, [this, path] { return browser_navigate(app, "embed-a", path, 60000); });
    while (sent("embed-a") == before) std::this_thread::yield();
    assigned.join();
    return navigate;
  }
};

TEST(Labels, GuardsAndLiterals) {
  EXPECT_TRUE(require_embed_label("embed-x").ok());
  EXPECT_EQ(require_embed_label("extbrowser-x").error().text().shown(words_for_test()), "拒绝操作非嵌入面板: extbrowser-x（只允许 embed-* 前缀）");
  EXPECT_TRUE(require_preview_or_embed_label("extbrowser-x").ok());
  EXPECT_EQ(require_preview_or_embed_label("main").error().text().shown(words_for_test()),
            "拒绝操作非预览窗/面板: main（只允许 extbrowser-* 或 embed-* 前缀）");
  EXPECT_EQ(js_single_quote("a'b\\c\n\t\r\xE2\x80\xA8"), "'a\\'b\\\\c\\n\t\\r\\u2028'");
}

TEST_F(Bridge, ValueArrivesFromItsOwnTabOnly) {
  auto page = answer("embed-a", "embed-a", R"({"value":{"b":1,"a":2},"ok":true})");
  auto r = eval_with_report(app, "embed-a", "1+1", 3000);
  page.join();
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  EXPECT_EQ(r->dump(), R"({"a":2,"b":1})");  // page objects come back in key order
  EXPECT_EQ(pending_evaluations(), 0u);

  // The right id from another tab is ignored: the evaluation runs out.
  auto stranger = answer("embed-a", "embed-b", R"({"ok":true,"value":1})");
  auto late = eval_with_report(app, "embed-a", "1", 200);
  stranger.join();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(mcp_tool::failure_text(late.error()).shown(words_for_test()).rfind("[timeout] 页面求值超时（200ms 未回传）", 0), 0u) << mcp_tool::failure_text(late.error()).shown(words_for_test());
  EXPECT_EQ(pending_evaluations(), 0u);
}

TEST_F(Bridge, FailuresOfThePageAndTheChannel) {
  struct Case {
    const char* payload;
    const char* error;
  };
  const Case cases[] = {
      {R"({"ok":false,"error":"TypeError: x"})", "页面求值异常: TypeError: x"},
      {R"({"ok":"yes"})", "页面求值异常: 未知错误"},
      {"not json", "页面求值异常: 回传 payload 非法 JSON: "},
  };
  for (const auto& c : cases) {
    auto page = answer("embed-a", "embed-a", c.payload);
    auto r = eval_with_report(app, "embed-a", "x", 3000);
    page.join();
    ASSERT_FALSE(r.ok()) << c.payload;
    EXPECT_EQ(r.error().text().shown(words_for_test()).rfind(c.error, 0), 0u) << r.error().text().shown(words_for_test());
  }
  EXPECT_EQ(eval_with_report(app, "extbrowser-w", "1", 10).error().text().shown(words_for_test()), unsupported_on_platform("该窗口的求值").text().shown(words_for_test()));
  auto gone = eval_with_report(app, "embed-gone", "1", 10);
  EXPECT_EQ(mcp_tool::failure_text(gone.error()).shown(words_for_test()), "[notfound] 面板已关闭，求值没有结果: embed-gone");
  EXPECT_EQ(gone.error().kind(), AppError::Kind::Gone);
  EXPECT_EQ(eval_in_browser_target(app, "extbrowser-gone", "1").error().text().shown(words_for_test()), "预览窗不存在: extbrowser-gone");
  EXPECT_EQ(pending_evaluations(), 0u);
}

TEST_F(Bridge, EvaluationsWaitForTheTabsPageAndEndWithIt) {
  // A tab whose page has not committed gets no script: one with a short
  // limit runs out unsent, one with room is sent once the page commits.
  views.load("embed-a", shell::PageLoad::Started);
  auto held = eval_with_report(app, "embed-a", "1", 100, 100);
  EXPECT_EQ(mcp_tool::failure_text(held.error()).shown(words_for_test()).rfind("[timeout] 页面求值超时（100ms 未回传）", 0), 0u) << mcp_tool::failure_text(held.error()).shown(words_for_test());
  EXPECT_NE(held.error().text().shown(words_for_test()).find("页面一直在加载，脚本没有下发"), std::string::npos) << held.error().text().shown(words_for_test());
  EXPECT_EQ(sent("embed-a"), 0u);
  auto waiting = std::async(std::launch::async, [&] { return eval_with_report(app, "embed-a", "2", 10000); });
  auto page = answer("embed-a", "embed-a", R"({"ok":true,"value":2})");
  once_waiting(1, [&] { views.load("embed-a", shell::PageLoad::Committed); return 0; });
  auto r = waiting.get();
  page.join();
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  EXPECT_EQ(*r, Json(2));
  EXPECT_EQ(sent("embed-a"), 1u);

  // A load that fails leaves the earlier page, which answers.
  views.load("embed-a", shell::PageLoad::Started);
  auto after_failure = std::async(std::launch::async, [&] { return eval_with_report(app, "embed-a", "3", 10000); });
  auto again = answer("embed-a", "embed-a", R"({"ok":true,"value":3})");
  once_waiting(1, [&] { views.load("embed-a", shell::PageLoad::Finished); return 0; });
  EXPECT_EQ(*after_failure.get(), Json(3));
  again.join();

  // A sent evaluation whose page is replaced before it answers fails at
  // once, well inside its limit; so does one whose tab closes.
  auto lost = std::async(std::launch::async, [&] { return eval_with_report(app, "embed-b", "4", 60000); });
  while (sent("embed-b") == 0) std::this_thread::yield();
  views.load("embed-b", shell::PageLoad::Started);
  views.load("embed-b", shell::PageLoad::Committed);
  EXPECT_EQ(mcp_tool::failure_text(lost.get().error()).shown(words_for_test()).rfind("[error] 页面在回传结果前换成了新文档", 0), 0u);
  views.load("embed-b", shell::PageLoad::Started);
  auto closing = std::async(std::launch::async, [&] { return eval_with_report(app, "embed-b", "5", 60000); });
  EXPECT_TRUE(once_waiting(1, [&] { return views.close("embed-b"); }).ok());
  auto closed = closing.get();
  EXPECT_EQ(mcp_tool::failure_text(closed.error()).shown(words_for_test()), "[notfound] 面板已关闭，求值没有结果: embed-b");
  EXPECT_EQ(closed.error().kind(), AppError::Kind::Gone);
  EXPECT_EQ(pending_evaluations(), 0u);

  // A script without an answer waits for a new tab's first page too.
  views.load("embed-a", shell::PageLoad::Started);
  views.load("embed-a", shell::PageLoad::Committed);
  shell::ChildViewOptions fresh;
  fresh.host = kHostWindow;
  fresh.label = "embed-c";
  ASSERT_TRUE(views.add(fresh).ok());
  views.load("embed-c", shell::PageLoad::Started);
  auto navigate = std::async(std::launch::async, [&] { return eval_in_browser_target(app, "embed-c", "go()"); });
  EXPECT_EQ(navigate.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(sent("embed-c"), 0u);
  views.load("embed-c", shell::PageLoad::Committed);
  EXPECT_TRUE(navigate.get().ok());
  EXPECT_EQ(views.view("embed-c")->scripts, std::vector<std::string>{"go()"});
  ASSERT_TRUE(views.close("embed-c").ok());
}

// A tab whose first address never brought a page (refused, failed, or
// stopped) has nothing to ask: an evaluation fails at once with the reason,
// and a navigation loads its address as the address bar would, a web
// address only, since no page's script is there to move it.
TEST_F(Bridge, ATabWithoutAPageSaysWhyAndIsNavigatedByItsAddress) {
  shell::ChildViewOptions v;
  v.host = kHostWindow;
  v.label = "embed-d";
  ASSERT_TRUE(views.add(v).ok());
  views.load("embed-d", shell::PageLoad::Started);
  shell::PageLoadEvent failed;
  failed.phase = shell::PageLoad::Failed;
  failed.url = "http://127.0.0.1:9/vault";
  failed.failure = shell::LoadFailure::Password;
  failed.detail = "127.0.0.1 (vault)";
  views.load("embed-d", failed);
  views.load("embed-d", shell::PageLoad::Finished);
  auto asked = eval_with_report(app, "embed-d", "1", 60000);
  ASSERT_FALSE(asked.ok());
  EXPECT_EQ(asked.error().text().shown(words_for_test()),
            "标签页没有页面可求值，它打开的地址没有加载出来：网站要求输入密码（HTTP 认证 127.0.0.1 (vault)），"
            "内置浏览器不代填密码，已取消。用 browser_navigate 打开别的地址，或 browser_close 关掉它");
  EXPECT_EQ(sent("embed-d"), 0u);
  EXPECT_EQ(pending_evaluations(), 0u);

  for (const char* local : {"file:///etc/passwd", "/etc/passwd", "javascript:alert(1)"}) {
    auto refused = browser_navigate(app, "embed-d", local, 2000);
    ASSERT_FALSE(refused.ok()) << local;
    EXPECT_EQ(refused.error().text().shown(words_for_test()).rfind("导航没有发生：标签页还没有页面，只能直接打开 http(s) 地址", 0), 0u)
        << refused.error().text().shown(words_for_test());
  }
  EXPECT_TRUE(views.view("embed-d")->loaded.empty());
  auto went = browser_navigate(app, "embed-d", "127.0.0.1:9/open", 2000);
  ASSERT_TRUE(went.ok()) << went.error().text().shown(words_for_test());
  EXPECT_EQ(views.view("embed-d")->loaded, std::vector<std::string>{"http://127.0.0.1:9/open"});
  EXPECT_EQ(sent("embed-d"), 0u);
  views.load("embed-d", shell::PageLoad::Closed);
}

// A navigation whose load ends the page's process (the engine does so for a
// redirect to a local file) is answered once the shell has loaded the page
// again, so the call after it reaches the new document and not the ended one.
TEST_F(Bridge, ANavigationThatEndsThePagesProcessAnswersOnceThePageIsBack) {
  const std::string page = "http://127.0.0.1:9/page";
  auto navigate = navigation_from(page, "/to-file");
  views.load("embed-a", shell::PageLoad::Started);
  shell::PageLoadEvent gone;
  gone.phase = shell::PageLoad::Failed;
  gone.failure = shell::LoadFailure::Dropped;
  gone.reloading = true;
  views.load("embed-a", gone);
  views.load("embed-a", shell::PageLoad::Started);
  shell::PageLoadEvent committed;
  committed.phase = shell::PageLoad::Committed;
  committed.url = page;
  // No answer while the page loads again (a navigation that answered the
  // failure at once would within its 50 ms look at the tab's loads).
  EXPECT_EQ(navigate.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  views.load("embed-a", committed);
  views.load("embed-a", shell::PageLoad::Finished);
  auto answered = navigate.get();
  ASSERT_FALSE(answered.ok());
  EXPECT_EQ(answered.error().text().shown(words_for_test()),
            "导航失败：浏览器没有打开 http://127.0.0.1:9/to-file（网页不能跳到 file://、data: 等本机地址，重定向到这类地址也一样）"
            "；页面现在是 " + page);
  // The next call finds the page at once: it is sent, not held for a load.
  auto next = answer("embed-a", "embed-a", R"({"ok":true,"value":1})");
  auto asked = eval_with_report(app, "embed-a", "1", 60000);
  next.join();
  ASSERT_TRUE(asked.ok()) << asked.error().text().shown(words_for_test());
}

// A navigation's answer is its own load's, the first begun after the ask: a
// failure of a load that replaced it (another navigation's, the page's own)
// is not its answer, and a load the new page begins itself after the
// navigation's document came is no longer its concern, failed or not.
TEST_F(Bridge, ANavigationAnswersItsOwnLoadAmongThoseAroundIt) {
  const std::string page = "http://127.0.0.1:9/page";
  const std::string at = "http://127.0.0.1:9";
  const shell::PageLoadEvent begun;  // a load began (the shell tells no address of it)
  auto committed = [](std::string url) {
    shell::PageLoadEvent e;
    e.phase = shell::PageLoad::Committed;
    e.url = std::move(url);
    return e;
  };
  auto failed = [](shell::LoadFailure why, std::string url, std::string detail) {
    shell::PageLoadEvent e;
    e.phase = shell::PageLoad::Failed;
    e.failure = why;
    e.url = std::move(url);
    e.detail = std::move(detail);
    return e;
  };
  shell::PageLoadEvent finished;
  finished.phase = shell::PageLoad::Finished;
  const auto password = failed(shell::LoadFailure::Password, at + "/vault", "127.0.0.1 (vault)");
  struct Case {
    const char* name;
    std::string path;
    std::vector<shell::PageLoadEvent> loads;
    std::optional<std::string> answer;  // none: the navigation went
  };
  const std::vector<Case> cases = {
      {"another navigation replaced it and failed",
       "/silent",
       {begun, begun, password, finished},
       "导航失败：http://127.0.0.1:9/silent 没有加载成功，页面仍是 " + page},
      {"its own load fails",
       "/vault",
       {begun, password, finished},
       "导航失败：网站要求输入密码（HTTP 认证 127.0.0.1 (vault)），内置浏览器不代填密码，已取消；页面现在是 " + page},
      {"the new page's own load fails before the page's load ends",
       "/next",
       {begun, committed(at + "/next"), begun,
        failed(shell::LoadFailure::Network, at + "/bad", "Could not connect"), finished},
       std::nullopt},
      {"the new page moves on at once",
       "/next",
       {begun, committed(at + "/next"), begun, committed(at + "/later"), finished},
       std::nullopt},
  };
  const auto limit = std::chrono::milliseconds(60000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto navigate = navigation_from(page, c.path);
    for (const auto& e : c.loads) views.load("embed-a", e);
    // The answer comes within the navigation's limit (the tab is closed
    // otherwise, so a navigation that went on would end).
    if (navigate.wait_for(limit + std::chrono::seconds(30)) != std::future_status::ready) {
      views.load("embed-a", shell::PageLoad::Closed);
      ADD_FAILURE() << "no answer within the navigation's limit";
      (void)navigate.get();
      continue;
    }
    auto answered = navigate.get();
    if (!c.answer) {
      EXPECT_TRUE(answered.ok()) << answered.error().text().shown(words_for_test());
    } else {
      ASSERT_FALSE(answered.ok());
      EXPECT_EQ(answered.error().text().shown(words_for_test()), *c.answer);
    }
  }
}

TEST_F(Bridge, TheCallersLimitIsTheLimitAndStatementsRunAsABody) {
  // The script goes out at once to a committed page, and a page that does not
  // answer fails at the limit, whatever it is parsing. The wait is the limit
  // under test plus a margin.
  constexpr std::uint64_t limit = 300;
  auto start = std::chrono::steady_clock::now();
  auto silent = eval_with_report(app, "embed-a", "1", limit);
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(mcp_tool::failure_text(silent.error()).shown(words_for_test()).rfind("[timeout] 页面求值超时（300ms 未回传）", 0), 0u) << mcp_tool::failure_text(silent.error()).shown(words_for_test());
  EXPECT_EQ(silent.error().kind(), AppError::Kind::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(limit + 5000));

  // A source the engine cannot parse as an expression is sent again as a
  // statement list, which answers; one that is neither fails at once with
  // the engine's message.
  struct Case {
    const char* source;
    const char* refusal;  // the engine's message for the body too; null: the body answers
    const char* answer;
  };
  const Case cases[] = {
      {"const a = 1; return a", nullptr, R"({"ok":true,"value":1})"},
      {"1+", "SyntaxError: Unexpected token '}'", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    size_t before = sent("embed-a");
    auto waiting = std::async(std::launch::async, [&] { return eval_with_report(app, "embed-a", c.source, 60000); });
    while (sent("embed-a") < before + 1) std::this_thread::yield();
    auto expression = views.view("embed-a")->scripts.back();
    EXPECT_NE(expression.find("Promise.resolve(\n" + std::string(c.source) + "\n)"), std::string::npos);
    views.view("embed-a")->script_failed.back()("SyntaxError: Unexpected token ';'");
    // Then as an expression that awaits, which the engine refuses as well.
    while (sent("embed-a") < before + 2) std::this_thread::yield();
    EXPECT_NE(views.view("embed-a")->scripts.back().find("Promise.resolve((async function(){return (\n" + std::string(c.source) + "\n);})())"),
              std::string::npos);
    views.view("embed-a")->script_failed.back()("SyntaxError: Unexpected token ';'");
    while (sent("embed-a") < before + 3) std::this_thread::yield();
    auto body = views.view("embed-a")->scripts.back();
    EXPECT_NE(body.find("Promise.resolve((async function(){\n" + std::string(c.source) + "\n})())"), std::string::npos);
    if (c.refusal) {
      views.view("embed-a")->script_failed.back()(c.refusal);
      auto r = waiting.get();
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(mcp_tool::failure_text(r.error()).shown(words_for_test()), std::string("[error] 表达式无法解析（既不是表达式，也不是合法的语句序列）: ") + c.refusal);
    } else {
      std::smatch m;
      static const std::regex id(R"(var __bid='(d\d+)')");
      ASSERT_TRUE(std::regex_search(body, m, id));
      ASSERT_TRUE(embed_driver_report("embed-a", m[1].str(), c.answer).ok());
      auto r = waiting.get();
      ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
      EXPECT_EQ(*r, Json(1));
    }
  }
  EXPECT_EQ(pending_evaluations(), 0u);
}

TEST_F(Bridge, TheParserDecidesTheFormSoThePageSeesNoScriptThatDoesNotParse) {
  // A parser in the engine's place: each source parses in the forms listed.
  struct Case {
    const char* source;
    bool expression, awaited, body;
    const char* form;  // what reaches the page; null: nothing does
  };
  const Case cases[] = {
      {"document.title", true, true, true, "Promise.resolve(\ndocument.title\n)"},
      {"await fetch('/x')", false, true, false, "Promise.resolve((async function(){return (\nawait fetch('/x')\n);})())"},
      {"var a = 1;", false, false, true, "Promise.resolve((async function(){\nvar a = 1;\n})())"},
      {"1+", false, false, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    views.parser = [&c](const std::string& script) -> std::optional<std::string> {
      bool body = script.rfind("Promise.resolve((async function(){\n", 0) == 0;
      bool awaited = script.rfind("Promise.resolve((async function(){return (\n", 0) == 0;
      if (body ? c.body : awaited ? c.awaited : c.expression) return std::nullopt;
      return std::string("SyntaxError: Unexpected end of script");
    };
    size_t before = sent("embed-a");
    if (!c.form) {
      auto r = eval_with_report(app, "embed-a", c.source, 60000);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(mcp_tool::failure_text(r.error()).shown(words_for_test()),
                "[error] 表达式无法解析（既不是表达式，也不是合法的语句序列）: SyntaxError: Unexpected end of script");
      EXPECT_EQ(sent("embed-a"), before);
      continue;
    }
    auto page = answer("embed-a", "embed-a", R"({"ok":true,"value":null})");
    auto r = eval_with_report(app, "embed-a", c.source, 60000);
    page.join();
    ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
    ASSERT_EQ(sent("embed-a"), before + 1);
    EXPECT_NE(views.view("embed-a")->scripts.back().find(c.form), std::string::npos);
  }
  views.parser = nullptr;
  EXPECT_EQ(pending_evaluations(), 0u);
}

TEST_F(Bridge, ReportChannelRefusesOutsidersAndOversizedPayloads) {
  EXPECT_EQ(embed_driver_report("main", "d1", "{}").error().text().shown(words_for_test()), "仅嵌入面板可使用回传通道");
  std::string big(kReportLimit + 1, ' ');
  EXPECT_EQ(embed_driver_report("embed-a", "d1", big).error().text().shown(words_for_test()), "回传内容过大（4194305 字节，上限 4194304）");
  EXPECT_TRUE(embed_driver_report("embed-a", "d-unknown", "{}").ok());  // nothing pending: ignored
  // The evaluation whose answer is too large hears so at once.
  auto page = answer("embed-a", "embed-a", big);
  auto r = eval_with_report(app, "embed-a", "'x'.repeat(5e6)", 60000);
  page.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(mcp_tool::failure_text(r.error()).shown(words_for_test()).rfind("[error] 页面的结果过大（4194305 字节 JSON，上限 4194304 字节）", 0), 0u) << mcp_tool::failure_text(r.error()).shown(words_for_test());
  EXPECT_EQ(pending_evaluations(), 0u);
}

TEST_F(Bridge, ReportScriptQuotesTheIdAndAwaitsTheExpression) {
  auto s = report_script("d1", "fetch('/x') // trailing comment", EvalForm::Expression, 2500);
  EXPECT_NE(s.find("var __bid='d1'"), std::string::npos);
  EXPECT_NE(s.find("Promise.resolve(\nfetch('/x') // trailing comment\n)"), std::string::npos);
  EXPECT_NE(s.find("embed_driver_report"), std::string::npos);
  // A document still parsing gets the given time to finish, less when it stops growing.
  EXPECT_NE(s.find("var __bwait=2500;if(document.readyState!=='loading'||__bwait<=0){__brun();return;}"), std::string::npos);
  EXPECT_NE(s.find("document.addEventListener('DOMContentLoaded',__bnow,{once:true});"), std::string::npos);
  // An error is told by its name and message before its stack.
  EXPECT_NE(s.find("String(e.name||'Error')+': '+String(e.message||'')"), std::string::npos);
  auto body = report_script("d2", "return 1 // trailing comment", EvalForm::Body, 0);
  EXPECT_NE(body.find("Promise.resolve((async function(){\nreturn 1 // trailing comment\n})())"), std::string::npos);
  EXPECT_NE(body.find("var __bwait=0;"), std::string::npos);
}

TEST(Monitor, RingsMergeBySequenceAndResetOnANewDocument) {
  reset_panel_records_for_tests();
  auto page = [](const char* doc, int from, int to) {
    Json p = Json::object();
    p["docId"] = doc;
    p["console"] = Json::array();
    p["network"] = Json::array();
    for (int i = from; i <= to; ++i) p["console"].push_back(Json{{"level", "log"}, {"text", std::to_string(i)}, {"seq", i}});
    return p;
  };
  auto first = merge_panel_monitor("embed-m", page("doc1", 51, 250));  // the page kept its last 200
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->first.size(), 200u);
  EXPECT_EQ(first->first.front()["seq"], 51);
  auto again = merge_panel_monitor("embed-m", page("doc1", 51, 252));
  EXPECT_EQ(again->first.size(), 200u);
  EXPECT_EQ(again->first.back()["seq"], 252);
  // A reload numbers from 1 again; the old records stay ahead until pushed out.
  auto reload = merge_panel_monitor("embed-m", page("doc2", 1, 3));
  EXPECT_EQ(reload->first.back()["text"], "3");
  EXPECT_EQ(reload->first[reload->first.size() - 4]["text"], "252");
  EXPECT_EQ(panel_record("embed-m")->last_seq, 3u);
  // A request read while pending shows its answer once the page has it; a
  // record of the earlier document with the same number is left alone.
  auto with_request = [](const char* doc, Json request) {
    Json p = Json::object();
    p["docId"] = doc;
    p["console"] = Json::array();
    p["network"] = Json::array({std::move(request)});
    return p;
  };
  Json pending = {{"type", "fetch"}, {"url", "/api/data"}, {"method", "GET"}, {"seq", 1}};
  auto started = merge_panel_monitor("embed-m", with_request("net1", pending));
  ASSERT_TRUE(started.ok());
  ASSERT_EQ(started->second.size(), 1u);
  EXPECT_FALSE(started->second.back().contains("status"));
  Json done = pending;
  done["status"] = 200;
  done["ok"] = true;
  auto answered = merge_panel_monitor("embed-m", with_request("net1", done));
  ASSERT_EQ(answered->second.size(), 1u);
  EXPECT_EQ(answered->second.back()["status"], 200);
  auto next_doc = merge_panel_monitor("embed-m", with_request("net2", pending));
  ASSERT_EQ(next_doc->second.size(), 2u);
  Json later = pending;
  later["status"] = 404;
  auto doc3_done = merge_panel_monitor("embed-m", with_request("net2", later));
  ASSERT_EQ(doc3_done->second.size(), 2u);
  EXPECT_EQ(doc3_done->second.front()["status"], 200);
  EXPECT_EQ(doc3_done->second.back()["status"], 404);
  auto none = merge_panel_monitor("embed-m", Json(nullptr));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(mcp_tool::failure_text(none.error()).shown(words_for_test()).rfind("[unsupported] 该面板未装载采集脚本", 0), 0u);
}

TEST_F(Bridge, MockRulesReachThePageNowAndInEveryLaterDocument) {
  // Rules that cannot work are refused by position, before the page is touched;
  // a rule is read by its record, the keys the page reads, whichever road
  // it came by (the window's row hands it over as it came).
  const std::pair<Json, const char*> bad[] = {
      {Json("x"), "[error] 第 2 条 mock 规则不是对象（{urlPattern, action, ...}）"},
      {Json{{"urlPattern", ""}, {"action", "block"}}, "[error] 第 2 条 mock 规则缺少 urlPattern（* 通配的地址，如 \"*/api/users*\"）"},
      {Json{{"action", "block"}}, "[error] 第 2 条 mock 规则不合它的声明: missing field `urlPattern`"},
      {Json{{"urlpattern", "*"}, {"action", "block"}},
       "[error] 第 2 条 mock 规则不合它的声明: unknown field `urlpattern`; the fields are `urlPattern`, `action`, "
       "`status`, `headers`, `body`, `contentType`"},
      {Json{{"urlPattern", "*"}, {"action", "fulfill"}, {"status", "200"}},
       "[error] 第 2 条 mock 规则不合它的声明: invalid type: string \"200\", expected u16 (field `status`)"},
      {Json{{"urlPattern", "*"}, {"action", "drop"}}, "[error] 第 2 条 mock 规则的 action 只能是 fulfill / block / continue，收到: \"drop\""},
      {Json{{"urlPattern", "*"}, {"action", "fulfill"}, {"status", 99}}, "[error] 第 2 条 mock 规则的 status 必须是 200–599 的整数"},
      {Json{{"urlPattern", "*"}, {"action", "fulfill"}, {"body", 1}},
       "[error] 第 2 条 mock 规则不合它的声明: invalid type: integer `1`, expected a string (field `body`)"},
      {Json{{"urlPattern", "*"}, {"action", "fulfill"}, {"headers", "x"}}, "[error] 第 2 条 mock 规则的 headers 必须是 {名: 值} 对象"},
  };
  Json good{{"urlPattern", "*data.json*"}, {"action", "fulfill"}, {"body", "{\"mocked\":true}"}, {"status", 201}};
  for (auto& [rule, error] : bad) EXPECT_EQ(mcp_tool::failure_text(browser_network_mock_body(app, "embed-a", {good, rule}, true).error()).shown(words_for_test()), error);
  EXPECT_EQ(sent("embed-a"), 0u);
  EXPECT_TRUE(views.view("embed-a")->page_scripts.empty());

  auto page = answer("embed-a", "embed-a", R"({"ok":true,"value":true})");
  auto r = browser_network_mock_body(app, "embed-a", {good}, std::nullopt);
  page.join();
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  EXPECT_EQ((*r)["rules"], 1);
  EXPECT_EQ((*r)["enabled"], true);
  EXPECT_EQ((*r)["appliedNow"], true);
  EXPECT_EQ((*r)["coverage"], kMockCoverage);
  // The same rules for the document shown now, as an expression, and, at
  // their start, for every later one (the real engine runs both in
  // tests/scripts/browser_page_answers.sh).
  const std::string assign =
      R"(window.__brinvelMocks=JSON.parse('{"enabled":true,"rules":[{"urlPattern":"*data.json*","action":"fulfill","status":201,"body":"{\\"mocked\\":true}"}]}'))";
  EXPECT_EQ(views.view("embed-a")->page_scripts.at("mocks"), assign + ";");
  EXPECT_NE(views.view("embed-a")->scripts.back().find("Promise.resolve(\n(" + assign + ",true)\n)"), std::string::npos);
  EXPECT_TRUE(panel_record("embed-a")->mock_enabled);
  // The page monitor serves them to fetch and XMLHttpRequest.
  auto monitor = page_monitor_script();
  EXPECT_NE(monitor.find("var mock=mockFor(url);"), std::string::npos);
  EXPECT_NE(monitor.find("mock=mockFor(x.full);"), std::string::npos);
  // A preview window has no page-side monitor to serve them.
  EXPECT_EQ(browser_network_mock_body(app, "extbrowser-w", {}, false).error().text().shown(words_for_test()), browser::unsupported_on_platform("预览窗的请求 mock").text().shown(words_for_test()));
  EXPECT_EQ(cdp_evaluate_value("embed-m", "1").error().text().shown(words_for_test()), browser::unsupported_on_platform("该浏览器操作").text().shown(words_for_test()));
}

TEST(Monitor, ActionsAreRecordedAsTheirPageReportsThem) {
  reset_panel_records_for_tests();
  auto report = [](const Json& a) { return record_page_action("embed-r", a.dump()); };
  ASSERT_TRUE(report(Json{{"type", "goto"}, {"url", "http://h/a"}}).ok());
  ASSERT_TRUE(report(Json{{"type", "goto"}, {"url", "http://h/a"}}).ok());  // the same page loaded again
  ASSERT_TRUE(report(Json{{"type", "input"}, {"selector", "#u"}, {"value", "a"}}).ok());
  ASSERT_TRUE(report(Json{{"type", "input"}, {"selector", "#u"}, {"value", "al"}}).ok());  // typing on: one action
  ASSERT_TRUE(report(Json{{"type", "input"}, {"selector", "#p"}, {"value", ""}, {"masked", true}}).ok());
  ASSERT_TRUE(report(Json{{"type", "click"}, {"selector", "#go"}, {"text", "Go"}, {"href", ""}, {"extra", 1}}).ok());
  EXPECT_EQ(record_page_action("embed-r", R"({"type":"scroll"})").error().text().shown(words_for_test()), "未知的操作类型: scroll");
  EXPECT_EQ(record_page_action("embed-r", "[1]").error().text().shown(words_for_test()), "操作记录不是 JSON 对象");
  EXPECT_EQ(record_page_action("main", R"({"type":"goto"})").error().text().shown(words_for_test()), "仅嵌入面板可使用回传通道");
  auto got = browser_recording_get("embed-r");
  ASSERT_TRUE(got.ok()) << got.error().text().shown(words_for_test());
  std::vector<std::string> kinds;
  for (auto& a : (*got)["actions"]) {
    EXPECT_TRUE(a.contains("ts"));
    kinds.push_back(a["type"].get<std::string>() + ":" + a.value("selector", a.value("url", std::string())));
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"goto:http://h/a", "input:#u", "input:#p", "click:#go"}));
  EXPECT_EQ((*got)["actions"][1]["value"], "al");
  EXPECT_FALSE((*got)["actions"][3].contains("extra"));  // only the fields of its kind
  EXPECT_NE((*got)["playwright"].get<std::string>().find("await page.fill('#u', 'al');"), std::string::npos);
  // The ring keeps the newest.
  for (std::size_t i = 0; i < kActionLimit + 5; ++i)
    ASSERT_TRUE(report(Json{{"type", "click"}, {"selector", "#n" + std::to_string(i)}}).ok());
  auto list = panel_record("embed-r")->actions;
  ASSERT_EQ(list.size(), kActionLimit);
  EXPECT_EQ(list.back()["selector"], "#n" + std::to_string(kActionLimit + 4));
  ASSERT_TRUE(browser_recording_clear("embed-r").ok());
  EXPECT_TRUE(panel_record("embed-r")->actions.empty());
}

TEST_F(Bridge, DesignPicksAreBroadcastFromTabsInDesignMode) {
  auto picks = [&] {
    std::vector<Json> out;
    for (auto& e : app.events())
      if (e.event == "browser://design-pick") out.push_back(e.payload);
    return out;
  };
  // A pick as the pick script writes it (its keys in the page's order).
  const std::string page_pick =
      R"({"selector":"[data-testid=\"save\"]","chain":{"segs":["main","button"],"curIdx":1},)"
      R"("rect":{"x":10,"y":-4,"w":120,"h":32},"dpr":1,"url":"http://h/a","html":"<button>Save</button>",)"
      R"("css":{"color":{"color":"#000"},"box":{"width":"120px"}},"react":{"name":"Save","source":null},)"
      R"("parents":[{"tag":"main","selector":"main"},{"tag":"body","selector":"body"}],"label":"forged"})";
  // Not in design mode: dropped without a word.
  ASSERT_TRUE(embed_design_pick(app, "embed-a", page_pick).ok());
  EXPECT_TRUE(picks().empty());
  ASSERT_TRUE(browser_design_mode_start(app, "embed-a").ok());
  EXPECT_NE(views.view("embed-a")->scripts.back().find("__brinvelPickOverlay"), std::string::npos);
  ASSERT_TRUE(embed_design_pick(app, "embed-a", page_pick).ok());
  ASSERT_EQ(picks().size(), 1u);
  // The tab's label replaces what the page wrote, and the keys travel sorted,
  // as they always have: whole numbers stay whole.
  EXPECT_EQ(picks()[0].dump(),
            R"({"chain":{"curIdx":1,"segs":["main","button"]},"css":{"box":{"width":"120px"},"color":{"color":"#000"}},)"
            R"("dpr":1,"html":"<button>Save</button>","label":"embed-a",)"
            R"("parents":[{"selector":"main","tag":"main"},{"selector":"body","tag":"body"}],)"
            R"("react":{"name":"Save","source":null},"rect":{"h":32,"w":120,"x":10,"y":-4},)"
            R"("selector":"[data-testid=\"save\"]","url":"http://h/a"})");
  auto with_ratio = Json::parse(page_pick);
  with_ratio["dpr"] = 1.25;
  with_ratio["react"] = nullptr;
  ASSERT_TRUE(embed_design_pick(app, "embed-a", with_ratio.dump()).ok());
  ASSERT_EQ(picks().size(), 2u);
  EXPECT_EQ(picks()[1]["dpr"].dump(), "1.25");
  EXPECT_TRUE(picks()[1]["react"].is_null());
  // A page's script may put a NUL in its DOM (a text node, an attribute, a
  // component's name): the pick still travels, the NUL shown as U+FFFD.
  auto with_nul = Json::parse(page_pick);
  with_nul["html"] = std::string("<b>a\0b</b>", 10);
  with_nul["selector"] = std::string("[data-testid=\"s\0\"]", 18);
  with_nul["chain"]["segs"][1] = std::string("b#x\0", 4);
  with_nul["parents"][0]["tag"] = std::string("main\0", 5);
  with_nul["react"]["name"] = std::string("Sa\0ve", 5);
  ASSERT_TRUE(embed_design_pick(app, "embed-a", with_nul.dump()).ok());
  ASSERT_EQ(picks().size(), 3u);
  EXPECT_EQ(picks()[2]["html"], "<b>a\xEF\xBF\xBD" "b</b>");
  EXPECT_EQ(picks()[2]["selector"], "[data-testid=\"s\xEF\xBF\xBD\"]");
  EXPECT_EQ(picks()[2]["chain"]["segs"][1], "b#x\xEF\xBF\xBD");
  EXPECT_EQ(picks()[2]["parents"][0]["tag"], "main\xEF\xBF\xBD");
  EXPECT_EQ(picks()[2]["react"]["name"], "Sa\xEF\xBF\xBDve");
  // What is no pick is refused in words, and nothing is sent.
  auto no_rect = Json::parse(page_pick);
  no_rect.erase("rect");
  auto html_number = Json::parse(page_pick);
  html_number["html"] = 5;
  for (const std::string& bad : {std::string("[1,2]"), no_rect.dump(), html_number.dump()}) {
    auto refused = embed_design_pick(app, "embed-a", bad);
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error().text().shown(words_for_test()).rfind("选中内容不是设计模式的选中记录: ", 0), 0u)
        << refused.error().text().shown(words_for_test());
  }
  EXPECT_NE(embed_design_pick(app, "embed-a", no_rect.dump()).error().text().shown(words_for_test()).find("rect"), std::string::npos);
  EXPECT_NE(embed_design_pick(app, "embed-a", html_number.dump()).error().text().shown(words_for_test()).find("html"), std::string::npos);
  EXPECT_EQ(picks().size(), 3u);
  EXPECT_EQ(embed_design_pick(app, "embed-a", "{").error().text().shown(words_for_test()).rfind("选中 payload 非法 JSON: ", 0), 0u);
  EXPECT_EQ(embed_design_pick(app, "extbrowser-w", "{}").error().text().shown(words_for_test()), "仅嵌入面板可使用设计模式回传通道");
  EXPECT_EQ(embed_design_pick(app, "embed-a", std::string(kPickLimit + 1, ' ')).error().text().shown(words_for_test()),
            "选中内容过大（262145 字节，上限 262144）");
  ASSERT_TRUE(browser_design_mode_stop(app, "embed-a").ok());
  EXPECT_EQ(views.view("embed-a")->scripts.back(), kPickStopScript);
  ASSERT_TRUE(embed_design_pick(app, "embed-a", page_pick).ok());
  EXPECT_EQ(picks().size(), 3u);
  EXPECT_EQ(browser_design_mode_start(app, "main").error().text().shown(words_for_test()),
            "拒绝操作非预览窗/面板: main（只允许 extbrowser-* 或 embed-* 前缀）");
}

TEST(ErrorLog, KeepsTheLastFiftyWithCutMessages) {
  clear_browser_error_log_for_tests();
  for (int i = 1; i <= 51; ++i) push_browser_error("browser_add_tab", std::nullopt, "error", std::to_string(i));
  auto log = browser_error_log();
  ASSERT_EQ(log.size(), 50u);
  EXPECT_EQ(log.front().message.shown(words_for_test()), "2");
  EXPECT_EQ(to_json(log.front())["label"], nullptr);
  clear_browser_error_log_for_tests();
  std::string han;
  for (int i = 0; i < 200; ++i) han += "汉";
  push_browser_error("t", "embed-1", AppError::timed_out(han));
  push_browser_error("t", "embed-1", "error", std::string(201, 'a'));
  log = browser_error_log();
  EXPECT_EQ(log[0].message.shown(words_for_test()), han);
  EXPECT_EQ(log[0].kind, "timeout");
  EXPECT_EQ(log[1].message.shown(words_for_test()), std::string(200, 'a') + "…");
}

}  // namespace
}  // namespace brinvel::browsertest
