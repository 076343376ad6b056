// The message text of a channel, the SMTP address, and the e-mail built from
// them: subjects, the gauge, colours, rows and escaping.
#include <gtest/gtest.h>

#include "desktop/email_message.h"
#include "desktop/notification_send.h"

namespace brinvel::desktoptest {
namespace {

using desktop::NotificationConfig;
using desktop::NotificationPayload;

// Checks three steps on the way to a notification: rendering a payload as channel text, parsing an
// SMTP URL, and building the e-mail's subject, HTML and MIME form. The payload() helper fixes
// provider, title and path, so a case varies only the event, the elapsed text and the preview. For
// quota_low, elapsed carries a percentage instead of a duration, and the gauge checks rest on
// that. Rendered texts are compared whole, while HTML and the wire form are probed for fragments
// through has(). The tests share no state and need no order.
NotificationPayload payload(std::string event, std::string elapsed = "1m", std::string preview = "预览") {
  NotificationPayload p;
  p.event = std::move(event);
  p.provider = "Codex";
  p.session_title = "标题";
  p.project_path = "/p";
  p.elapsed = std::move(elapsed);
  p.message_preview = std::move(preview);
  return p;
}

// A channel's own template replaces the whole layout, so nothing but its two placeholders shows.
// The default config falls back to a built-in layout that depends on the event.
TEST(RenderText, TemplatesAndPlaceholders) {
  NotificationConfig own;
  own.template_text = "{event}: {message_preview}";
  NotificationConfig builtin;
  struct Case {
    const NotificationConfig* channel;
    NotificationPayload p;
    std::string want;
  };
  // The preview itself holds a placeholder. The expected "see Codex" pins that text brought in by
  // the preview still has {provider} replaced.
  auto nested = payload("answer_done", "5s", "see {provider}");
  // A preview of blanks drops both itself and the empty line before it. An unknown event prints
  // its raw name and leaves out path and elapsed time, while quota_low leaves out the preview.
  const std::vector<Case> cases = {
      {&own, payload("answer_done"), "回答完成: 预览"},
      {&builtin, payload("answer_done", "5s", "  "), "回答完成 · [Codex]\n会话：标题\n项目：/p\n用时：5s"},
      {&builtin, nested, "回答完成 · [Codex]\n会话：标题\n项目：/p\n用时：5s\n\nsee Codex"},
      {&builtin, payload("weird"), "weird · [Codex]\n会话：标题\n\n预览"},
      {&builtin, payload("quota_low", "87%"), "额度即将用完 · 标题\n/p · 已用 87%"},
      {&builtin, payload("test", "x", ""), "测试通知"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop::render_notification_text(*c.channel, c.p), c.want);
}

TEST(SmtpAddress, FormsAndRefusals) {
  struct Case {
    std::string url;
    std::string error;  // empty: parses
    bool tls = false;
    std::string account, host, recipient;
    int port = 0;
  };
  // The last @ of the authority splits account from host, since accounts contain one too. Without
  // a port smtp gets 587, and a missing or empty "to" falls back to the account. In the second
  // case ":pw" is cut from the account and "+2465" is read as 2465. 65536 is one above the largest
  // port.
  const std::vector<Case> cases = {
      {"SMTP://me@x.org@mail.x.org", "", false, "me@x.org", "mail.x.org", "me@x.org", 587},
      {"smtps://me@x.org:pw@mail.x.org:+2465//?cc=1&to=you@y.org", "", true, "me@x.org", "mail.x.org", "you@y.org",
       2465},
      {"smtp://me@x.org@h:25?to=", "", false, "me@x.org", "h", "me@x.org", 25},
      {"mail.x.org", "参数无效: SMTP 地址缺少协议前缀（smtp:// 或 smtps://）"},
      {"imap://a@b", "参数无效: 不支持的协议 'imap'，请用 smtp:// 或 smtps://"},
      {"smtp://host:25", "参数无效: SMTP 地址缺少用户名（应为 smtps://账号地址@主机:端口）"},
      {"smtp://a@b.c@h:65536", "参数无效: SMTP 端口 '65536' 不是合法数字"},
      {"smtp://a@b.c@:25", "参数无效: SMTP 主机为空"},
      {"smtp:// @h", "参数无效: SMTP 用户名为空"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto a = desktop::parse_smtp_address(c.url);
    if (!c.error.empty()) {
      ASSERT_FALSE(a.ok());
      EXPECT_EQ(a.error().text().shown(words_for_test()), c.error);
      // A refused address holds no value, so the field checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(a.ok()) << a.error().text().shown(words_for_test());
    EXPECT_EQ(a->implicit_tls, c.tls);
    EXPECT_EQ(a->account, c.account);
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(a->recipient, c.recipient);
  }
}

// Leading blank lines are skipped and the line is trimmed, including the \r of a CRLF. Of 100
// letters 78 stay, followed by an ellipsis; text with nothing but whitespace gets the fixed
// fallback.
TEST(EmailSubject, FirstLineCutAndFallback) {
  std::string hundred(100, 'a');
  EXPECT_EQ(desktop::email_subject("  \n" + hundred + "\nrest"), std::string(78, 'a') + "\u2026");
  EXPECT_EQ(desktop::email_subject(" \n\t\n"), "岚序 Brinvel 通知");
  EXPECT_EQ(desktop::email_subject("  你好 \r\nx"), "你好");
}

bool has(const std::string& html, const std::string& part) { return html.find(part) != std::string::npos; }

TEST(EmailHtml, GaugeColoursRowsAndEscaping) {
  auto low = desktop::email_html(payload("quota_low", "87.5%"), "2024-01-01 10:00");
  // Both gauge cells are rounded on their own: 87.5 becomes 88 and the remaining 12.5 becomes 13,
  // so the widths add up to 101.
  EXPECT_TRUE(has(low, ">88%</td>"));
  EXPECT_TRUE(has(low, "width=\"88%\" bgcolor=\"#ea580c\""));
  EXPECT_TRUE(has(low, "width=\"13%\" style=\"height:10px"));
  // At the ends of the scale one cell is left out instead of drawn with zero width: 0% has no
  // filled cell, 100% no empty one.
  auto zero = desktop::email_html(payload("quota_low", "0%"), "t");
  EXPECT_TRUE(has(zero, "width=\"100%\" style=\"height:10px"));
  EXPECT_FALSE(has(zero, "bgcolor=\"#ea580c\" style=\"background-color:#ea580c;height:10px"));
  auto full = desktop::email_html(payload("quota_low", "100%"), "t");
  EXPECT_TRUE(has(full, "width=\"100%\" bgcolor=\"#ea580c\""));
  EXPECT_FALSE(has(full, "\" style=\"height:10px;line-height:10px;font-size:0;\">&nbsp;"));
  // A number above 100 or a text without one gives no gauge; the mail then shows the account as a
  // plain row.
  for (std::string bad : {"120%", "soon"}) {
    auto html = desktop::email_html(payload("quota_low", bad), "t");
    EXPECT_FALSE(has(html, "font-size:38px")) << bad;
    EXPECT_TRUE(has(html, ">账号</td>")) << bad;
  }
  // For other events the elapsed text still picks the accent: 95% turns it red, while 50% and a
  // plain duration keep the default.
  EXPECT_TRUE(has(desktop::email_html(payload("other", "95%"), "t"), "bgcolor=\"#dc2626\""));
  EXPECT_TRUE(has(desktop::email_html(payload("other", "50%"), "t"), "bgcolor=\"#4f46e5\""));
  EXPECT_TRUE(has(desktop::email_html(payload("other", "3m"), "t"), "bgcolor=\"#4f46e5\""));

  auto dash = payload("answer_done");
  // An em dash stands for "no project" and hides the row, but an ASCII hyphen counts as a real
  // path.
  dash.project_path = "\u2014";
  EXPECT_FALSE(has(desktop::email_html(dash, "t"), ">项目</td>"));
  dash.project_path = "-";
  EXPECT_TRUE(has(desktop::email_html(dash, "t"), ">项目</td>"));

  // Escaping has to come before newlines become <br>, or the inserted tags would be escaped as
  // well.
  auto odd = payload("answer_done", "1m", "a<b\nc");
  auto html = desktop::email_html(odd, "t");
  EXPECT_TRUE(has(html, "a&lt;b<br>c"));

  auto test = desktop::email_html(payload("test"), "t");
  EXPECT_FALSE(has(test, ">会话</td>"));
  EXPECT_TRUE(has(test, "<title>测试通知</title>"));
  EXPECT_TRUE(has(test, "color:#4f46e5;\">i</td>"));
}

// Each refusal has only one bad address, and just the prefix is compared because the detail after
// it varies with the input.
TEST(EmailMessage, AddressesAreCheckedFromFirst) {
  auto bad_from = desktop::build_email_message("bob", "x@y.org", "t", payload("test"));
  ASSERT_FALSE(bad_from.ok());
  EXPECT_EQ(bad_from.error().text().shown(words_for_test()).rfind("参数无效: 发件地址无效: ", 0), 0u) << bad_from.error().text().shown(words_for_test());
  auto bad_to = desktop::build_email_message("bob@x.org", "not an address", "t", payload("test"));
  ASSERT_FALSE(bad_to.ok());
  EXPECT_EQ(bad_to.error().text().shown(words_for_test()).rfind("参数无效: 收件地址无效: ", 0), 0u) << bad_to.error().text().shown(words_for_test());
  // The display name is dropped from the address, and the subject is the first line of the text.
  auto ok = desktop::build_email_message("bob@x.org", "Ann <ann@y.org>", "主题\n正文", payload("test"));
  ASSERT_TRUE(ok.ok()) << ok.error().text().shown(words_for_test());
  EXPECT_EQ(ok->to.address, "ann@y.org");
  EXPECT_EQ(ok->subject, "主题");
  EXPECT_TRUE(has(ok->wire, "MIME-Version: 1.0\r\n"));
  EXPECT_TRUE(has(ok->wire, "multipart/alternative"));
  EXPECT_TRUE(has(ok->wire, "Content-Type: text/plain; charset=utf-8"));
  EXPECT_TRUE(has(ok->wire, "Content-Type: text/html; charset=utf-8"));
}

}  // namespace
}  // namespace brinvel::desktoptest
