// The page a tab shows for a load that failed: the engine's error (domain and
// code) or the failure's kind picks the words, in the reader's language; the
// address is text, never markup; and a load a tool waits for (or the first
// load of a tab a tool opened) leaves the tab as it was, for the tool to tell.
#include "browser/failure_page.h"

#include <gtest/gtest.h>

#include "browser/bridge.h"
#include "browser/tabs.h"
#include "headless/child_views.h"
#include "headless/headless_app.h"

namespace brinvel::browsertest {
namespace {

using namespace browser;

shell::PageLoadEvent failed_load(shell::LoadFailure why, std::string domain, int code, std::string url,
                                 std::string detail = "") {
  shell::PageLoadEvent e;
  e.phase = shell::PageLoad::Failed;
  e.failure = why;
  e.engine_domain = std::move(domain);
  e.engine_code = code;
  e.url = std::move(url);
  e.detail = std::move(detail);
  return e;
}

TEST(FailurePage, TheEnginesErrorPicksTheWordsInTheReadersLanguage) {
  using shell::LoadFailure;
  struct Case {
    shell::PageLoadEvent event;
    const char* cause;
    const char* zh;  // a part of the Chinese page
    const char* en;  // a part of the English page
  };
  const Case cases[] = {
      // The errors the engine gave on loopback and for a name that does not resolve.
      {failed_load(LoadFailure::Network, "g-resolver-error-quark", 0, "http://nosuch.invalid/x"), "not-found",
       "nosuch.invalid 这个名字查不到对应的服务器", "No server could be found for the name nosuch.invalid"},
      {failed_load(LoadFailure::Network, "g-io-error-quark", 39, "http://127.0.0.1:18992/"), "refused",
       "网站拒绝了连接", "The site refused to connect"},
      {failed_load(LoadFailure::Network, "g-io-error-quark", 24, "http://127.0.0.1:8/"), "no-answer",
       "服务器没有应答", "The server has not answered"},
      {failed_load(LoadFailure::Network, "g-io-error-quark", 44, "http://127.0.0.1:8/reset"), "broken",
       "连接中途断开了", "The connection was interrupted"},
      {failed_load(LoadFailure::Network, "g-io-error-quark", 34, "http://127.0.0.1:8/empty"), "broken",
       "连接中途断开了", "The connection was interrupted"},
      {failed_load(LoadFailure::Network, "soup-session-error-quark", 0, "http://127.0.0.1:8/garbage"), "unreadable",
       "网站的应答无法读取", "The site's answer could not be read"},
      {failed_load(LoadFailure::Network, "g-tls-error-quark", 3, "https://127.0.0.1:8/"), "secure-channel",
       "无法建立安全连接", "A secure connection could not be made"},
      {failed_load(LoadFailure::Network, "", 0, "http://127.0.0.1:8/loop", "Load cannot follow more than 20 redirections"),
       "redirects", "网站跳转次数过多", "The site redirected too many times"},
      {failed_load(LoadFailure::Network, "WebKitPolicyError", 103, "http://127.0.0.1:25/"), "blocked-port",
       "浏览器从不连接这个端口", "never connects to this port"},
      {failed_load(LoadFailure::Network, "WebKitPolicyError", 101, "foo://bar"), "unsupported",
       "浏览器打不开这种地址", "can't open this kind of address"},
      {failed_load(LoadFailure::Network, "WebKitInternal", 0, "ftp://127.0.0.1/x"), "unsupported",
       "浏览器打不开这种地址", "can't open this kind of address"},
      // Kinds the shell names itself win over whatever error came with them.
      {failed_load(LoadFailure::Dropped, "WebKitPolicyError", 103, "about:config"), "local-address",
       "网站想打开本机上的地址", "tried to open an address on this computer"},
      {failed_load(LoadFailure::Certificate, "", 0, "https://127.0.0.1:8443/", "unknown-ca,bad-identity"), "certificate",
       "签发它的机构不受信任", "it names another site"},
      {failed_load(LoadFailure::Password, "", 0, "http://127.0.0.1:8/vault", "127.0.0.1 (vault)"), "password",
       "内置浏览器不代填密码", "the built-in browser does not fill them in"},
      // An error nobody listed reads as a failure in plain words, without its code.
      {failed_load(LoadFailure::Network, "some-new-error-quark", 7, "http://127.0.0.1:8/"), "other", "页面没有打开",
       "The page could not be opened"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(cause_name(failure_cause(c.event)), c.cause) << c.event.url;
    const auto zh = failure_page_html(c.event, db::Language::Chinese);
    const auto en = failure_page_html(c.event, db::Language::English);
    EXPECT_NE(zh.find(c.zh), std::string::npos) << c.event.url << "\n" << zh;
    EXPECT_NE(en.find(c.en), std::string::npos) << c.event.url << "\n" << en;
    EXPECT_NE(zh.find("data-cause=\"" + std::string(c.cause) + "\""), std::string::npos);
    // Neither page carries the engine's English or its numbers.
    for (const auto& page : {zh, en}) {
      EXPECT_EQ(page.find("quark"), std::string::npos) << page;
      EXPECT_EQ(page.find("Load cannot follow"), std::string::npos) << page;
    }
    // No English sentence of the table in the Chinese page, no Han character in the English one.
    EXPECT_EQ(zh.find("Try again"), std::string::npos);
    for (unsigned char ch : en) EXPECT_LT(ch, 0xE4) << c.event.url << "\n" << en;
  }
}

TEST(FailurePage, TheAddressIsTextAndOnlyAWebAddressIsOfferedAgain) {
  auto hostile = failed_load(shell::LoadFailure::Network, "g-io-error-quark", 39,
                             "http://127.0.0.1:9/\"><script>alert(1)</script>");
  const auto page = failure_page_html(hostile, db::Language::English);
  EXPECT_EQ(page.find("<script>"), std::string::npos) << page;
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos) << page;
  EXPECT_NE(page.find("id=\"failure-again\" href=\"http://127.0.0.1:9/&quot;&gt;"), std::string::npos) << page;

  auto elsewhere = failed_load(shell::LoadFailure::Network, "WebKitPolicyError", 101, "javascript:alert(1)");
  EXPECT_EQ(failure_page_html(elsewhere, db::Language::English).find("failure-again"), std::string::npos);
}

struct FailurePageTabs : ::testing::Test {
  shell::HeadlessApp app;
  shell::HeadlessChildViews& views = static_cast<shell::HeadlessChildViews&>(*app.state().try_get<shell::ChildViews>());
  void SetUp() override {
    reset_browser_tabs_for_tests();
    shell::WindowOptions o;
    o.label = kHostWindow;
    ASSERT_TRUE(app.create_window(o).ok());
    views.on_page_load(note_page_load);
    views.on_failure_page([this](const std::string& label, const shell::PageLoadEvent& e) {
      return failure_page_for(app, label, e);
    });
  }
  void add(const std::string& label) {
    shell::ChildViewOptions v;
    v.host = kHostWindow;
    v.label = label;
    ASSERT_TRUE(views.add(v).ok());
    views.load(label, shell::PageLoad::Started);
  }
  void TearDown() override {
    for (const auto& l : views.labels()) views.load(l, shell::PageLoad::Closed);
  }
};

TEST_F(FailurePageTabs, APersonsLoadGetsThePageAToolsLoadKeepsTheTab) {
  const auto refused = failed_load(shell::LoadFailure::Network, "g-io-error-quark", 39, "http://127.0.0.1:18992/");

  // A tab a person opened: the failure page takes it at the failed address.
  add("embed-person");
  views.fail("embed-person", refused);
  ASSERT_EQ(views.view("embed-person")->failure_pages.size(), 1u);
  EXPECT_NE(views.view("embed-person")->failure_pages[0].find("网站拒绝了连接"), std::string::npos);
  EXPECT_EQ(page_document("embed-person"), 1u);
  EXPECT_EQ(page_mark("embed-person").shown, "http://127.0.0.1:18992/");

  // A tab a tool opened has no page after its first address failed.
  add("embed-tool");
  claim_first_load("embed-tool");
  views.fail("embed-tool", refused);
  EXPECT_TRUE(views.view("embed-tool")->failure_pages.empty());
  EXPECT_EQ(page_document("embed-tool"), 0u);

  // Once a tab has a page, only a load a tool waits for is the tool's.
  add("embed-later");
  claim_first_load("embed-later");
  ASSERT_TRUE(views.load_address("embed-later", "http://127.0.0.1:8/first").ok());
  views.load("embed-later", shell::PageLoad::Started);
  {
    ToolLoadClaim waiting("embed-later");
    views.fail("embed-later", refused);
  }
  EXPECT_TRUE(views.view("embed-later")->failure_pages.empty());
  views.load("embed-later", shell::PageLoad::Started);
  views.fail("embed-later", refused);
  EXPECT_EQ(views.view("embed-later")->failure_pages.size(), 1u);

  // A redirect the engine ends with a stand-in document of its own is told
  // with the commit: it goes to the tool waiting as well, and not without one.
  add("embed-stand-in");
  ASSERT_TRUE(views.load_address("embed-stand-in", "http://127.0.0.1:8/first").ok());
  shell::PageLoadEvent stand_in;
  stand_in.phase = shell::PageLoad::Committed;
  stand_in.url = "http://127.0.0.1:8/to-data";
  stand_in.refused = true;
  views.load("embed-stand-in", shell::PageLoad::Started);
  {
    ToolLoadClaim waiting("embed-stand-in");
    views.load("embed-stand-in", stand_in);
  }
  EXPECT_TRUE(failure_went_to_tool("embed-stand-in"));
  views.load("embed-stand-in", shell::PageLoad::Started);
  views.load("embed-stand-in", stand_in);
  EXPECT_FALSE(failure_went_to_tool("embed-stand-in"));
}

}  // namespace
}  // namespace brinvel::browsertest
