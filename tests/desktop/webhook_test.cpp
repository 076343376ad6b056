// Each webhook kind against a stand-in robot that checks bodies and
// signatures with its own HMAC implementation, and the answers that count as
// failures.
#include <gtest/gtest.h>

#include "base/json.h"
#include "desktop/notification_send.h"
#include "support.h"

namespace brinvel::desktoptest {
namespace {

using desktop::NotificationConfig;
using desktop::NotificationPayload;

// Mixes +, / and = with non-ASCII characters, so a sender that encodes or alters the secret before
// signing produces a signature the robot refuses.
constexpr const char* kSecret = "SEC+/=robot-秘钥";

// The texts hold quotes, angle brackets, a line break and Chinese characters, so faulty JSON
// escaping shows up when the robot's copy is compared with them.
NotificationPayload answer_done() {
  NotificationPayload p;
  p.event = "answer_done";
  p.provider = "Claude Code";
  p.session_title = "修复登录 \"bug\"";
  p.project_path = "/home/u/proj";
  p.elapsed = "3m 12s";
  p.message_preview = "done <ok>\nline two";
  return p;
}

class WebhookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer = Peer::start({"python3", (kFixtures / "webhook_standin.py").string(), kSecret});
    unsigned_peer = Peer::start({"python3", (kFixtures / "webhook_standin.py").string(), ""});
    // Checked before first_line() is called, because Peer::start() returns null on failure.
    ASSERT_TRUE(peer && unsigned_peer);
    base = "http://127.0.0.1:" + peer->first_line();
    unsigned_base = "http://127.0.0.1:" + unsigned_peer->first_line();
  }
  NotificationConfig channel(const std::string& kind, const std::string& path, const std::string& secret) {
    NotificationConfig c;
    c.id = 1;
    c.name = kind;
    c.provider = kind;
    c.webhook_url = (secret.empty() ? unsigned_base : base) + path;
    c.secret = secret;
    return c;
  }
  // Asks a robot for the last request it received. An unreadable answer becomes a null Json, so
  // the checks in the tests fail on it. The flag must match the robot that channel() picked.
  Json last(bool signed_peer = true) {
    auto parsed = parse_json(http_get((signed_peer ? base : unsigned_base) + "/last"));
    return parsed.ok() ? *parsed : Json();
  }
  // One robot checks signatures under the secret, the other expects none.
  std::unique_ptr<Peer> peer, unsigned_peer;
  std::string base, unsigned_base;
};

TEST_F(WebhookTest, EveryKindIsAcceptedWithItsBodyAndSignature) {
  struct Case {
    std::string kind;
    std::string secret;
    // The keys to follow, outermost first, to reach the message text in the body of that kind.
    std::vector<std::string> content_path;
  };
  const std::vector<Case> cases = {
      {"dingtalk", kSecret, {"text", "content"}},
      {"dingtalk", "", {"text", "content"}},
      {"wework", "", {"text", "content"}},
      {"feishu", kSecret, {"content", "text"}},
      {"feishu", "", {"content", "text"}},
      {"slack", "", {"text"}},
      {"generic", kSecret, {"text"}},
      {"generic", "", {"text"}},
  };
  auto payload = answer_done();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + (c.secret.empty() ? " unsigned" : " signed"));
    auto ch = channel(c.kind, "/" + c.kind, c.secret);
    auto r = desktop::send_notification(ch, payload);
    ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
    EXPECT_EQ(*r, 200);
    auto got = last(!c.secret.empty());
    // The robot reports the body as a string inside its own JSON, so it is parsed a second time.
    auto body = parse_json(got["body"].get<std::string>()).value();
    Json node = body;
    for (const auto& key : c.content_path) node = node[key];
    EXPECT_EQ(node.get<std::string>(), desktop::render_notification_text(ch, payload));
    if (c.kind == "generic") {
      EXPECT_EQ(body["session_title"], payload.session_title);
      EXPECT_EQ(body["message_preview"], payload.message_preview);
      // For the generic kind the signature is a header, present exactly when there is a secret.
      EXPECT_EQ(got["headers"].contains("X-Signature"), !c.secret.empty());
    }
    if (c.kind == "dingtalk") {
      std::string q = got["rawQuery"].get<std::string>();
      // Here the signature data travels in the URL's query instead, so an unsigned message must
      // carry no timestamp there.
      EXPECT_EQ(q.find("timestamp=") != std::string::npos, !c.secret.empty()) << q;
    }
  }
}

TEST_F(WebhookTest, AWrongSecretIsRefusedByTheRobot) {
  for (std::string kind : {"dingtalk", "feishu", "generic"}) {
    // A non-empty secret sends this to the signing robot, which checks it under kSecret and
    // answers 401.
    auto r = desktop::send_notification(channel(kind, "/" + kind, "other-secret"), answer_done());
    ASSERT_FALSE(r.ok()) << kind;
    EXPECT_EQ(r.error().text().shown(words_for_test()), "HTTP 401: bad " + kind + " signature");
  }
}

TEST_F(WebhookTest, DingtalkSignatureJoinsAnExistingQueryAndIsPercentEncoded) {
  auto r = desktop::send_notification(channel("dingtalk", "/dingtalk?access_token=abc", kSecret), answer_done());
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  std::string q = last()["rawQuery"].get<std::string>();
  // The URL already has a query, so the timestamp must be joined with & and the existing parameter
  // must stay first.
  EXPECT_EQ(q.rfind("access_token=abc&timestamp=", 0), 0u) << q;
  // Skips the six characters of "&sign=" to leave the signature alone.
  auto sign = q.substr(q.find("&sign=") + 6);
  // A raw + in a query is commonly read as a space, so these characters may appear only in
  // percent-encoded form.
  EXPECT_EQ(sign.find_first_of("+/="), std::string::npos) << sign;
}

TEST_F(WebhookTest, AnswersThatCountAsFailures) {
  struct Case {
    std::string path;
    std::optional<std::string> error;
  };
  // An error code in the answer's text can make it a failure, while an answer with no code at all
  // succeeds with status 200.
  const std::vector<Case> cases = {
      {"/status404", "HTTP 404: " + std::string(200, 'n')},
      {"/errcode", "IM 返回错误: {\"errcode\":310000,\"errmsg\":\"sign not match\"}"},
      {"/errcode-spaced", "IM 返回错误: {\"errcode\": 0, \"errmsg\": \"ok\"}"},
      {"/no-errcode", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = desktop::send_notification(channel("slack", c.path, ""), answer_done());
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text().shown(words_for_test()), *c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
      EXPECT_EQ(*r, 200);
    }
  }
}

TEST(WebhookNoServer, ARefusedConnectionIsAnHttpRequestFailure) {
  NotificationConfig c;
  c.provider = "slack";
  // Port 1 on loopback is expected to have no listener, so the connection is refused at once.
  c.webhook_url = "http://127.0.0.1:1/hook";
  auto r = desktop::send_notification(c, answer_done());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().shown(words_for_test()).rfind("HTTP 请求失败: ", 0), 0u) << r.error().text().shown(words_for_test());
  // Provider names are case-sensitive. The address is still the dead one, yet the error names the
  // provider, so an unknown kind is reported ahead of any connection failure.
  c.provider = "DingTalk";
  EXPECT_EQ(desktop::send_notification(c, answer_done()).error().text().shown(words_for_test()), "未知的 provider: DingTalk");
}

}  // namespace
}  // namespace brinvel::desktoptest
