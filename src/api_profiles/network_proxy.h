#pragma once
// The one outbound proxy of the workbench, switched on per agent, turned into
// a proxy URL and the environment variables agents and helper processes are
// started with. Nothing is cached: every call reads the settings afresh.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "database/database.h"

namespace brinvel::api_profiles {

using SettingsList = std::vector<std::pair<std::string, std::string>>;
using EnvMap = std::map<std::string, std::string>;

struct ProxySettings {
  std::string host = "127.0.0.1";
  std::uint16_t port = 7890;
  std::string username;
  std::string password;
};

// The rule an agent's active profile sets for the proxy.
struct DirectProfile {
  std::string base_url;
};
struct ProxiedProfile {};
struct NoProfile {};
using ProfileProxyMode = std::variant<DirectProfile, ProxiedProfile, NoProfile>;

struct OfficialLoginProxy {
  bool defaultEnabled = false;
  EnvMap proxyEnv;
  bool hasProxyConfig = false;
  static constexpr auto fields =
      std::make_tuple(field("defaultEnabled", &OfficialLoginProxy::defaultEnabled),
                      field("proxyEnv", &OfficialLoginProxy::proxyEnv),
                      field("hasProxyConfig", &OfficialLoginProxy::hasProxyConfig));
};

ProxySettings load_network_proxy_settings(const SettingsList& settings);
// "http://host:port", or with a user "http://user:password@host:port" where
// both are percent-encoded, so that any character of a password survives
// the agents' URL parsers. None when the host is empty or the port 0.
std::optional<std::string> build_proxy_url(const ProxySettings& s);
// The switch "network.proxy.<tool>" is exactly "true".
bool get_proxy_setting(const SettingsList& settings, const std::string& tool_id);
// The six proxy variables (and NO_PROXY/no_proxy) from the global settings alone.
EnvMap proxy_env_vars(const SettingsList& settings);
// Agents whose direct profile still gets the global proxy (with the profile's host bypassed).
bool is_direct_profile_tool(const std::string& tool_id);
Result<EnvMap> apply_proxy_env(const std::string& tool_id, const ProfileProxyMode& mode, const SettingsList& settings);
// The proxy part of an agent's launch environment for the local workspace;
// never fails (a broken lookup starts the agent without proxy variables).
// Holds no API key: keys reach agents through their own files.
EnvMap build_agent_cli_env(const db::Database& db, const std::string& tool_id);
// The variable that carries a provider's API key.
std::string provider_api_key_env(const std::string& provider);

// Commands.
Result<EnvMap> get_proxy_env(const db::Database& db, const std::string& tool_id);
Result<OfficialLoginProxy> get_official_login_proxy(const db::Database& db, const std::optional<std::string>& tool_id);
// The exit address seen through the proxy, or "代理连通（未获取到出口 IP）".
Result<std::string> test_proxy(const db::Database& db);

}  // namespace brinvel::api_profiles
