// The proxy decision of a new tab: local hosts, the three modes, and a proxy
// that does not answer; none of these cases sends a probe anywhere.
#include "browser/proxy.h"

#include <gtest/gtest.h>
#include "agents/proxy_env.h"
#include "browser/setting_decls.h"

namespace brinvel::browsertest {
namespace {

using namespace browser;

TEST(ProxyMode, LocalHosts) {
  for (const char* h : {"localhost", " LOCALHOST ", "[::1]", "0.0.0.0", "dev.local", "app.localhost", "db.internal",
                        "127.0.0.9", "10.1.2.3", "192.168.0.5", "172.16.0.1", "172.31.255.255", ""})
    EXPECT_TRUE(is_local_host(h)) << h;
  for (const char* h : {"example.com", "172.15.0.1", "172.32.0.1", "11.0.0.1", "localhost.example.com", "172.x.0.1"})
    EXPECT_FALSE(is_local_host(h)) << h;
}

TEST(ProxyMode, DecisionsWithoutProbes) {
  platform::MemorySettingsStore s;
  // A proxy on a loopback port nobody listens on.
  ASSERT_TRUE(s.set(agents::kProxyHost, "127.0.0.1").ok());
  ASSERT_TRUE(s.set(agents::kProxyPort, 1).ok());
  auto urls = browser_proxy_urls(&s);
  ASSERT_TRUE(urls);
  EXPECT_EQ(urls->address, "http://127.0.0.1:1");

  struct Case {
    const char* mode;
    const char* url;
  };
  const Case cases[] = {
      {"never", "https://example.com/"},
      {"always", "https://example.com/"},      // the proxy does not answer
      {"smart", "http://localhost:5173/"},      // local: no probe at all
      {"smart", "example.com"},                 // no scheme: not a web address yet
      {" bogus ", "https://example.com/"},      // any other value acts as smart; the proxy is down
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(s.set(kBrowserProxyMode, c.mode).ok());
    auto d = decide_tab_proxy(&s, c.url);
    EXPECT_FALSE(d.use_proxy) << c.mode << " " << c.url;
    EXPECT_FALSE(d.unreachable) << c.mode << " " << c.url;
  }
  EXPECT_EQ(s.get(kBrowserProxyPrefs).value(), std::optional<std::string>("{}"));  // nothing was learnt
  EXPECT_FALSE(browser_proxy_urls(nullptr));
}

}  // namespace
}  // namespace brinvel::browsertest
