// The WebDAV password and the synced keys never cross the network in clear
// without the user's say: a plain-http address of another machine is refused
// before any request unless the form allows it, and a push without a sync
// password that would upload keys or passwords is refused until the user
// agrees. A stand-in server counts what reaches it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "base/http_server.h"
#include "database/envelope.h"
#include "support.h"
#include "sync/webdav.h"

namespace brinvel::sync {
namespace {

using ::testing::HasSubstr;

// A WebDAV folder on one loopback address: PROPFIND answers, the file is kept
// in memory. 127.0.0.2 stands for another machine on the network (the
// credential rule lets plain http reach 127.0.0.1 and localhost only).
class StandIn {
 public:
  explicit StandIn(const std::string& address) : address_(address) {
    http_server::Options o;
    o.bind_address = address;
    o.network_facing = true;
    auto s = http_server::Server::start(o, [this](const http_server::Request& r, http_server::Responder& w) {
      std::lock_guard lock(mu_);
      methods_.push_back(r.method);
      if (r.method == "PUT") {
        file_ = r.body;
        return w.reply(201, "text/plain", "");
      }
      if (r.method == "GET") return file_.empty() ? w.reply(404, "text/plain", "") : w.reply(200, "application/json", file_);
      w.reply(207, "application/xml", "<multistatus/>");
    });
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().text().shown(words_for_test()));
    if (s.ok()) server_ = std::move(*s);
  }
  std::string url() const { return "http://" + address_ + ":" + std::to_string(server_ ? server_->port() : 0) + "/dav"; }
  std::vector<std::string> methods() {
    std::lock_guard lock(mu_);
    return methods_;
  }
  std::string file() {
    std::lock_guard lock(mu_);
    return file_;
  }

 private:
  std::string address_;
  std::unique_ptr<http_server::Server> server_;
  std::mutex mu_;
  std::vector<std::string> methods_;
  std::string file_;
};

class WebDavSafety : public brinvel::testing::SyncFixture {};

TEST_F(WebDavSafety, PlainHttpToAnotherMachineIsRefusedBeforeAnyRequestUnlessChosen) {
  StandIn network("127.0.0.2");
  const WebDavTarget refused{network.url(), "me", "dav-pw", false, false};
  SyncScope scope;
  scope.snippets = true;
  struct Call {
    const char* row;
    std::function<std::optional<AppError>(const WebDavTarget&)> run;
  };
  auto failure = [](auto r) -> std::optional<AppError> {
    if (r.ok()) return std::nullopt;
    return r.error();
  };
  const std::vector<Call> calls = {
      {"test", [&](const WebDavTarget& t) { return failure(webdav_test_connection(t)); }},
      {"preview", [&](const WebDavTarget& t) { return failure(webdav_preview(t, std::nullopt)); }},
      {"push", [&](const WebDavTarget& t) { return failure(webdav_push(here, t, scope, std::nullopt, {}, "1")); }},
      {"pull", [&](const WebDavTarget& t) { return failure(webdav_pull(here, t, SyncImportMode::Merge, std::nullopt)); }},
  };
  for (const auto& c : calls) {
    auto e = c.run(refused);
    ASSERT_TRUE(e) << c.row;
    EXPECT_EQ(e->code(), "PLAIN_HTTP") << c.row;
    EXPECT_EQ(e->text().shown(words_for_test()), kPlainHttpMessage) << c.row;
  }
  EXPECT_TRUE(network.methods().empty()) << "the password was never sent";

  // The choice made in the form: the same address is served.
  WebDavTarget chosen = refused;
  chosen.allow_plain_http = true;
  auto tested = webdav_test_connection(chosen);
  ASSERT_TRUE(tested.ok()) << tested.error().text().shown(words_for_test());
  EXPECT_EQ(network.methods(), std::vector<std::string>{"PROPFIND"});
  // This machine's loopback needs no choice.
  StandIn local("127.0.0.1");
  ASSERT_TRUE(webdav_test_connection(WebDavTarget{local.url(), "me", "dav-pw", false, false}).ok());
}

TEST_F(WebDavSafety, APushThatWouldUploadSecretsInClearAsksFirst) {
  seed(here);
  StandIn local("127.0.0.1");
  const WebDavTarget target{local.url(), "me", "dav-pw", false, false};
  SyncScope all;
  all.settings = all.api_profiles = all.snippets = all.claude_settings = true;

  auto refused = webdav_push(here, target, all, std::nullopt, {}, "1");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), "PLAINTEXT_SECRETS");
  EXPECT_THAT(refused.error().text().shown(words_for_test()), HasSubstr("API 档案的密钥"));
  EXPECT_THAT(refused.error().text().shown(words_for_test()), HasSubstr("设置"));
  EXPECT_TRUE(local.methods().empty()) << "nothing was uploaded before the answer";

  // Agreed: the file goes up in clear.
  PushConsent agreed;
  agreed.plaintext_secrets = true;
  auto pushed = webdav_push(here, target, all, std::nullopt, agreed, "1");
  ASSERT_TRUE(pushed.ok()) << pushed.error().text().shown(words_for_test());
  EXPECT_THAT(local.file(), HasSubstr("sk-plain-1"));

  // With a sync password nothing is asked and nothing travels in clear.
  auto sealed = webdav_push(here, target, all, std::string("sync-pw"), {}, "1");
  ASSERT_TRUE(sealed.ok()) << sealed.error().text().shown(words_for_test());
  EXPECT_TRUE(db::is_sync_envelope(local.file()));
  EXPECT_THAT(local.file(), ::testing::Not(HasSubstr("sk-plain-1")));

  // Parts without secrets go without a question (over a plain file: no downgrade either).
  SyncScope plain;
  plain.snippets = true;
  PushConsent overwrite;
  overwrite.plaintext_overwrite = true;
  auto snippets = webdav_push(here, target, plain, std::nullopt, overwrite, "1");
  ASSERT_TRUE(snippets.ok()) << snippets.error().text().shown(words_for_test());
}

}  // namespace
}  // namespace brinvel::sync
