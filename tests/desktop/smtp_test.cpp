// E-mail channels against a real SMTP server on loopback (aiosmtpd): STARTTLS
// and TLS deliver, a server without TLS is never used in plain text, and a
// stored password travels masked to the interface and whole to the server.
#include <gtest/gtest.h>

#include <fstream>

#include "base/encoding.h"
#include "base/json.h"
#include "base/process.h"
#include "desktop/notification_dispatch.h"
#include "support.h"

namespace brinvel::desktoptest {
namespace {

using desktop::NotificationConfig;

// Sends mail through a Python SMTP server that runs as a child process and writes what it receives
// as JSON lines, which the tests read back. start() picks the server's mode and has to come first:
// channel() takes the port from the server's first output line, and mails() reads the file that
// start() named. One self-signed certificate, made once for the suite, is both the server's
// identity and the client's CA file. The last test also goes through the database, to follow a
// password from sealed storage to the login.
constexpr const char* kUser = "bot@brinvel.test";
// The colon, the space and the non-ASCII letter make a wrong split or re-encoding on the way show
// up as a failed login.
constexpr const char* kPassword = "pa:ss wörd";

// GoogleTest builds a new fixture object for each test, so directory, output file and server are
// fresh, while the static certificate directory is shared.
class SmtpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs = new testing::TempDir();
    // -nodes leaves the key without a passphrase, so the server can load it unattended. The
    // subjectAltName covers the name localhost, which channel() puts in the URL and the client
    // checks the certificate against.
    process::Command cmd(
        "openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", (certs->path() / "key.pem").string(),
                    "-out", (certs->path() / "cert.pem").string(), "-days", "2", "-subj", "/CN=localhost", "-addext",
                    "subjectAltName=DNS:localhost,IP:127.0.0.1"});
    auto r = process::run_child_with_timeout(cmd, 60);
    ASSERT_TRUE(r.ok()) << "openssl is needed to make the server's certificate: " << r.error().text().shown(words_for_test());
  }
  static void TearDownTestSuite() {
    delete certs;
    certs = nullptr;
  }

  void start(const std::string& mode) {
    // The path is set before the launch because the server gets it as its last argument.
    out = dir.path() / "mail.jsonl";
    server = Peer::start({system_python(), (kFixtures / "smtp_standin.py").string(), mode,
                          (certs->path() / "cert.pem").string(), (certs->path() / "key.pem").string(), kUser, kPassword,
                          out.string()});
    ASSERT_TRUE(server) << "the SMTP server needs python3-aiosmtpd (scripts/install-deps)";
  }
  // The password goes into the secret field, not the URL. The account contains an @ of its own,
  // and the recipient has a display name that the delivered envelope must not carry.
  NotificationConfig channel(const std::string& scheme, const std::string& secret) {
    NotificationConfig c;
    c.id = 0;
    c.name = "mail";
    c.provider = "email";
    c.webhook_url =
        scheme + "://" + std::string(kUser) + "@localhost:" + server->first_line() + "/?to=Ann <ann@brinvel.test>";
    c.secret = secret;
    return c;
  }
  desktop::SendOptions options() {
    desktop::SendOptions o;
    // The certificate is self-signed, so verification can succeed only if it is named as the CA.
    o.smtp_ca_file = (certs->path() / "cert.pem").string();
    o.smtp_command_timeout = std::chrono::seconds(20);
    return o;
  }
  // A missing file gives an empty list, which is how the failure tests see that nothing was
  // delivered. Lines that don't parse are skipped.
  std::vector<Json> mails() {
    std::vector<Json> all;
    std::ifstream in(out);
    std::string line;
    while (std::getline(in, line))
      if (auto j = parse_json(line); j.ok()) all.push_back(*j);
    return all;
  }

  static testing::TempDir* certs;
  // Members are destroyed in reverse order, so the server handle goes before the directory its
  // output file lies in.
  testing::TempDir dir;
  stdfs::path out;
  std::unique_ptr<Peer> server;
};
testing::TempDir* SmtpTest::certs = nullptr;

// For this event the title holds the account, the path the quota window and elapsed the used
// share.
desktop::NotificationPayload quota_low() {
  desktop::NotificationPayload p;
  p.event = "quota_low";
  p.provider = "Claude Code";
  p.session_title = "ann@brinvel.test";
  p.project_path = "5 小时窗口";
  p.elapsed = "91%";
  p.message_preview = "额度快用完了";
  return p;
}

TEST_F(SmtpTest, StarttlsAndImplicitTlsDeliver) {
  for (auto [mode, scheme] : {std::pair{"starttls", "smtp"}, std::pair{"tls", "smtps"}}) {
    SCOPED_TRACE(mode);
    start(mode);
    auto r = desktop::send_notification(channel(scheme, kPassword), quota_low(), options());
    ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
    // On success the result is the SMTP reply code, and 250 means the server accepted the message.
    EXPECT_EQ(*r, 250);
    auto got = mails();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["from"], kUser);
    EXPECT_EQ(got[0]["to"], Json::array({"ann@brinvel.test"}));
    EXPECT_EQ(got[0]["tls"], true);
    std::string content = got[0]["content"].get<std::string>();
    EXPECT_NE(content.find("multipart/alternative"), std::string::npos);
    // The subject is not ASCII, so it travels as a base64 encoded word. Its 38 bytes become 52
    // characters, 64 with the markers, which fits the 75 allowed for one word, so it can be
    // searched for unbroken.
    EXPECT_NE(content.find("Subject: =?UTF-8?B?" + encoding::base64_encode("额度即将用完 · ann@brinvel.test")),
              std::string::npos)
        << content.substr(0, 600);
    // The server goes first, then its file; otherwise the second round would also count the first
    // round's mail.
    server.reset();
    std::filesystem::remove(out);
  }
}

// This server offers no STARTTLS, so the send must fail rather than log in unencrypted, and the
// error must not quote the password.
TEST_F(SmtpTest, AServerWithoutTlsIsNeverUsedInPlainText) {
  start("plain");
  auto r = desktop::send_notification(channel("smtp", kPassword), quota_low(), options());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().shown(words_for_test()).rfind("邮件发送失败: ", 0), 0u) << r.error().text().shown(words_for_test());
  EXPECT_EQ(r.error().text().shown(words_for_test()).find(kPassword), std::string::npos);
  EXPECT_TRUE(mails().empty());
}

// The error has to give the reason, "Login denied", without repeating the password that was tried.
TEST_F(SmtpTest, AWrongPasswordFailsWithoutShowingIt) {
  start("starttls");
  auto r = desktop::send_notification(channel("smtp", "wrong-secret-123"), quota_low(), options());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().shown(words_for_test()).rfind("邮件发送失败: ", 0), 0u) << r.error().text().shown(words_for_test());
  EXPECT_EQ(r.error().text().shown(words_for_test()).find("wrong-secret-123"), std::string::npos) << r.error().text().shown(words_for_test());
  EXPECT_NE(r.error().text().shown(words_for_test()).find("Login denied"), std::string::npos) << r.error().text().shown(words_for_test());
  EXPECT_TRUE(mails().empty());
}

TEST_F(SmtpTest, TheMaskedPasswordRoundTripsToTheServer) {
  start("starttls");
  TestDb t;
  desktop::CreateNotificationInput in;
  in.name = "邮件";
  in.provider = "email";
  in.webhook_url = channel("smtp", "").webhook_url;
  // The outer blanks must be trimmed before sealing, while the blank inside the password stays;
  // otherwise the login below fails.
  in.secret = std::string(" ") + kPassword + " ";
  in.events = {"quota_low"};
  auto created = desktop::create_notification(t.db, in);
  ASSERT_TRUE(created.ok()) << created.error().text().shown(words_for_test());
  // Creating returns the sealed text, whereas reading the channel returns the mask.
  EXPECT_EQ(created->secret.rfind("enc:v1:", 0), 0u);
  auto shown = desktop::get_notification(t.db, created->id);
  ASSERT_TRUE(shown.ok() && *shown);
  EXPECT_EQ((*shown)->secret, desktop::kSecretMask);

  // The sender is passed in so that the test's CA file and timeout apply. It receives the channel
  // after the mask has been replaced by the stored password.
  auto send = [this](const NotificationConfig& c, const desktop::NotificationPayload& p) {
    return desktop::send_notification(c, p, options());
  };
  auto result = desktop::test_notification(t.db, **shown, send);
  EXPECT_TRUE(result.ok) << result.error.value_or("");
  EXPECT_EQ(result.status, std::optional<std::uint16_t>(250));
  ASSERT_EQ(mails().size(), 1u);

  // A channel not yet saved has no stored password behind the mask.
  auto unsaved = **shown;
  unsaved.id = 0;
  auto refused = desktop::test_notification(t.db, unsaved, send);
  EXPECT_FALSE(refused.ok);
  // No status, together with the unchanged mail count, shows that the refusal came before any
  // delivery.
  EXPECT_FALSE(refused.status.has_value());
  EXPECT_EQ(mails().size(), 1u);
}

}  // namespace
}  // namespace brinvel::desktoptest
