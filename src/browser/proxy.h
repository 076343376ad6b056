#pragma once
// Whether a new tab's web view goes through the workbench's outbound proxy
// (setting browser.proxyMode: "smart" by default, "always", "never"). Smart
// mode leaves local hosts direct, and otherwise probes the page directly and
// through the proxy, remembering per host (browser.proxyPrefs) which way
// answered; when neither does, the interface hears it a little later.
#include <optional>
#include <string>
#include <string_view>

#include "platform/settings_store.h"
#include "shell/app_handle.h"

namespace brinvel::browser {

struct ProxyUrls {
  std::string with_credentials;  // what requests use
  std::string address;           // "http://host:port", what may be shown
};
std::optional<ProxyUrls> browser_proxy_urls(platform::SettingsStore* settings);

bool is_local_host(std::string_view host);

struct ProxyDecision {
  bool use_proxy = false;
  bool unreachable = false;
};
ProxyDecision decide_tab_proxy(platform::SettingsStore* settings, const std::string& url);
// Checks again in the background and tells the interface when the page
// answers neither way ("browser://proxy-unreachable").
void start_confirm_unreachable(shell::AppHandle& app, platform::SettingsStore* settings, const std::string& url);

}  // namespace brinvel::browser
