// The security self-check on a real database and real loopback sockets: the
// gateway stopped, bound to loopback or to every interface, weak and strong
// credentials, public URLs with and without TLS, the audit trail's windows and
// services listening beside the gateway.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include "base/testing.h"
#include "base/time_text.h"
#include "database/sqlite.h"
#include "gateway/self_check.h"
#include "gateway/store.h"
#include "platform/app_state.h"

using namespace brinvel;
using namespace brinvel::gateway;
using namespace std::chrono_literals;

namespace {

// Gives each test its own application database and one fixed "now", which both stamps the audit
// rows and is passed to the audit. The edges of the time windows therefore do not move while a
// test runs.
class GatewaySelfCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = platform::open_app_database(dir.path() / "data");
    ASSERT_TRUE(s.ok()) << s.error().text().shown(words_for_test());
    storage = *s;
  }
  const db::Database& db() { return storage->db; }

  // Audit rows of one action written `ago` before now.
  void audit_rows(const std::string& action, std::chrono::seconds ago, int n) {
    // The row's age is measured from the fixture's now, so a row of 24h + 1s stays exactly one
    // second outside a day.
    const auto at = std::chrono::system_clock::to_time_t(now - ago);
    auto conn = db::lock_conn(db().conn);
    ASSERT_TRUE(conn.ok());
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(conn.value()
                      ->execute("INSERT INTO remote_audit_log (ts, ip, action, status) VALUES (?1, '1.2.3.4', ?2, 'x')",
                                time_text::local(at), action)
                      .ok());
  }

  // Runs the audit and indexes its items by id for direct lookup. The map sorts by id and so loses
  // the report's order; a test that cares about order or totals takes the whole report through
  // out.
  std::map<std::string, SecurityCheckItem> run(const std::optional<GatewayExposure>& g,
                                               const std::optional<std::string>& url, SecurityAuditReport* out = nullptr) {
    auto r = run_security_audit(db(), g, url, now);
    std::map<std::string, SecurityCheckItem> by_id;
    for (const auto& i : r.items) by_id[i.id] = i;
    if (out) *out = r;
    return by_id;
  }

  // Declared before storage, so it is destroyed after it and the fixture lets go of the database
  // before the directory is removed.
  brinvel::testing::TempDir dir;
  std::shared_ptr<platform::AppState> storage;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

// A listener on the first probed port that is free here; none when all are taken.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  // Tries the same ports the self-check probes, on loopback only, and keeps the first that can be
  // both bound and listened on. If none can, fd stays -1 and the test has to check for it.
  Listener() {
    for (const auto& p : probed_ports()) {
      int s = ::socket(AF_INET, SOCK_STREAM, 0);
      int one = 1;
      ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(p.port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(s, 4) == 0) {
        fd = s;
        port = p.port;
        return;
      }
      ::close(s);
    }
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

TEST_F(GatewaySelfCheck, AStoppedGatewayIsReportedAsSuchWithEveryCheckInOrder) {
  SecurityAuditReport r;
  auto items = run(std::nullopt, std::nullopt, &r);
  std::vector<std::string> ids;
  for (const auto& i : r.items) ids.push_back(i.id);
  // The order is compared on the report's list, since the map returned by run() is sorted by id.
  EXPECT_EQ(ids, (std::vector<std::string>{"running", "auth", "bind", "tls", "auth_failures", "static_token_budget",
                                           "active_lockouts", "port_scan"}));
  EXPECT_EQ(items["running"].summary, "未运行");
  EXPECT_EQ(items["auth"].level, "info");
  EXPECT_EQ(items["bind"].summary, "网关未运行");
  EXPECT_EQ(items["tls"].level, "warn");
  EXPECT_EQ(items["tls"].summary, "未填写 publicUrl");
  EXPECT_EQ(items["auth_failures"].summary, "0 次");
  // The totals are recounted from the items rather than written as constants, because the port
  // scan's result depends on what else listens on this machine.
  std::uint32_t pass = 0, warn = 0, fail = 0;
  for (const auto& i : r.items) {
    pass += i.level == "pass";
    warn += i.level == "warn";
    fail += i.level == "fail";
  }
  EXPECT_EQ(r.summary.pass, pass);
  EXPECT_EQ(r.summary.warn, warn);
  EXPECT_EQ(r.summary.fail, fail);
  // The missing public URL already gives a warning, so the overall result cannot be "pass"; one
  // failing item is enough to make it "fail".
  EXPECT_EQ(r.overall, fail ? "fail" : "warn");
  EXPECT_EQ(r.generated_at.size(), 19u);
  // The 16 characters are the opening brace, the quoted key and the colon, which pins generated_at
  // as the first field of the JSON.
  EXPECT_EQ(Json(r).dump().substr(0, 16), R"({"generated_at":)");
}

TEST_F(GatewaySelfCheck, BindAddressCredentialsAndPublicUrlAreRated) {
  struct Case {
    std::string host;
    std::optional<std::string> token;
    std::optional<std::string> url;
    const char* bind;
    const char* auth;
    const char* auth_summary;
    const char* tls;
  };
  // The first URL shows that surrounding spaces and upper case in the scheme are accepted. Weak
  // words are found in any letter case and are reported instead of the length. The length warning
  // needs both a token under 32 characters, as with 12 and 31 here, and a network address. Plain
  // http and ws URLs fail, while https and wss pass.
  const Case cases[] = {
      {"127.0.0.1", std::nullopt, "  HTTPS://Phone.Example/  ", "pass", "warn", "暂无已配对设备", "pass"},
      {"0.0.0.0", "My-TEST-token", "http://phone.example", "warn", "fail", "legacy token 含弱关键词 'test'", "fail"},
      {"::", "f8a1c0d2e9b7", "wss://phone.example", "info", "warn",
       "legacy 静态 token 仅 12 个字符，且网关监听网络地址 ::", "pass"},
      {"192.168.1.4", "f8a1c0d2e9b7f8a1c0d2e9b7f8a1c0d", "wss://phone.example", "info", "warn",
       "legacy 静态 token 仅 31 个字符，且网关监听网络地址 192.168.1.4", "pass"},
      // 32 characters on the network, or a short one only this machine reaches: no length warning.
      {"0.0.0.0", "f8a1c0d2e9b7f8a1c0d2e9b7f8a1c0d2", "wss://phone.example", "warn", "warn",
       "legacy 静态 token + 0 台已配对", "pass"},
      {"127.0.0.1", "f8a1c0d2e9b7", "wss://phone.example", "pass", "warn", "legacy 静态 token + 0 台已配对", "pass"},
      {"localhost", "s3cret-PassWord", "ws://phone.example", "pass", "fail", "legacy token 含弱关键词 'password'", "fail"},
  };
  for (const auto& c : cases) {
    auto items = run(GatewayExposure{c.host, 8765, c.token}, c.url);
    EXPECT_EQ(items["bind"].level, c.bind) << c.host;
    EXPECT_EQ(items["auth"].level, c.auth) << c.host;
    EXPECT_EQ(items["auth"].summary, c.auth_summary) << c.host;
    EXPECT_EQ(items["tls"].level, c.tls) << c.host;
    EXPECT_EQ(items["running"].summary, "运行中 (" + c.host + ":8765)");
    if (c.token) {
      // Searches the serialized form of all items, so a token leaking into any detail text would
      // be found, not just one in the summary.
      EXPECT_EQ(Json(items).dump().find(*c.token), std::string::npos) << "the token itself is never shown";
    }
  }
  EXPECT_EQ(run(GatewayExposure{"::", 1, std::nullopt}, std::nullopt)["bind"].summary, "绑特定 IP: ::");
  // The static token's shared budget: a network peer can spend it, and the
  // check says so where the gateway listens on the network.
  const std::string long_token(40, 'k');
  EXPECT_EQ(run(GatewayExposure{"0.0.0.0", 1, long_token}, std::nullopt)["static_token_budget"].level, "warn");
  EXPECT_EQ(run(GatewayExposure{"127.0.0.1", 1, long_token}, std::nullopt)["static_token_budget"].level, "info");
  // Behind a reverse proxy every peer is the loopback address: the check never
  // calls loopback requests unaffected, and says what a proxied guesser does.
  for (const char* host : {"127.0.0.1", "0.0.0.0"}) {
    auto budget = run(GatewayExposure{host, 1, long_token}, std::nullopt)["static_token_budget"];
    ASSERT_TRUE(budget.detail) << host;
    const std::string& says = budget.detail->shown(words_for_test());
    EXPECT_EQ(says.find("本机回环请求不受影响"), std::string::npos) << says;
    EXPECT_NE(says.find("每个请求都从 127.0.0.1 到达"), std::string::npos) << says;
    EXPECT_NE(says.find("127.0.0.1 就被锁 5 分钟"), std::string::npos) << says;
  }
  // Without a static token there is no shared budget to spend, so this passes even when listening
  // on all interfaces.
  EXPECT_EQ(run(GatewayExposure{"0.0.0.0", 1, std::nullopt}, std::nullopt)["static_token_budget"].level, "pass");
  ASSERT_TRUE(insert_paired_device(db(), "d1", "Pixel", "hash1").ok());
  ASSERT_TRUE(insert_paired_device(db(), "d2", "Old", "hash2").ok());
  // One of the two devices is revoked, so the summary below counts 1, not 2.
  ASSERT_TRUE(revoke_paired_device(db(), "d2").ok());
  auto paired = run(GatewayExposure{"127.0.0.1", 1, std::nullopt}, std::nullopt)["auth"];
  EXPECT_EQ(paired.level, "pass");
  EXPECT_EQ(paired.summary, "1 台已配对设备（per-device token）");
}

// Adds rows in three rounds and audits after each, so the expected counts build on the rows
// already written.
TEST_F(GatewaySelfCheck, AuthenticationFailuresAndLockoutsCountOnlyWithinTheirWindows) {
  audit_rows("auth_failure", 24h + 1s, 10);  // just outside the day
  audit_rows("write_prompt", 10s, 10);       // other actions never count
  auto calm = run(std::nullopt, std::nullopt);
  EXPECT_EQ(calm["auth_failures"].level, "pass");
  EXPECT_EQ(calm["auth_failures"].summary, "0 次");
  audit_rows("auth_failure", 23h, 4);
  // Lies inside the day but outside the shorter window for active lockouts.
  audit_rows("auth_lockout", 6min, 1);
  auto some = run(std::nullopt, std::nullopt);
  EXPECT_EQ(some["auth_failures"].level, "warn");
  // Four failures and one lockout make five: a lockout counts as an authentication failure too.
  EXPECT_EQ(some["auth_failures"].summary, "5 次");
  EXPECT_EQ(some["active_lockouts"].level, "pass") << "a lockout six minutes ago is over";
  audit_rows("auth_lockout", 1min, 2);
  audit_rows("auth_failure", 1min, 43);
  auto attacked = run(std::nullopt, std::nullopt);
  EXPECT_EQ(attacked["auth_failures"].level, "fail");
  // The five from before, two new lockouts and 43 new failures make 50, which turns the warning
  // into a failure.
  EXPECT_EQ(attacked["auth_failures"].summary, "50 次");
  EXPECT_EQ(attacked["active_lockouts"].level, "fail");
  // Only the two lockouts from a minute ago; the one from six minutes ago is left out.
  EXPECT_EQ(attacked["active_lockouts"].summary, "2 次锁定触发");
}

TEST_F(GatewaySelfCheck, ServicesBesideTheGatewayAreFoundButNotTheGatewayItself) {
  Listener other;
  ASSERT_GE(other.fd, 0) << "every probed port is taken on this machine";
  // The space and bracket after the number stop a port from matching the start of a longer one.
  const std::string mine = std::to_string(other.port) + " (";
  auto stopped = run(std::nullopt, std::nullopt)["port_scan"];
  EXPECT_NE(stopped.level, "pass");
  const std::string found = stopped.detail.value_or("").shown(words_for_test());
  EXPECT_NE(found.find(mine), std::string::npos) << found;
  // The listener is still open; only the gateway's stated port has changed. The level is not
  // compared, because other services on this machine may be listening on probed ports.
  auto running = run(GatewayExposure{"127.0.0.1", other.port, std::nullopt}, std::nullopt)["port_scan"];
  EXPECT_EQ(running.detail.value_or("").shown(words_for_test()).find(mine), std::string::npos)
      << "the gateway's own port is skipped";
}
