#pragma once
// The one outbound proxy of the workbench, switched on per agent, turned into
// a proxy URL and the environment variables agents and helper processes are
// started with: every launch and every row that shows the environment asks
// these rules, so they cannot answer differently.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "agents/agent.h"
#include "base/result.h"
#include "database/setting.h"
#include "database/settings.h"

namespace brinvel::agents {

// The outbound proxy (the API profiles' module lists these).
inline constexpr db::Setting<std::string> kProxyHost{"network.proxyHost", "api_profiles", db::SettingTravel::Synced,
                                                     "127.0.0.1"};
inline constexpr db::Setting<std::int64_t> kProxyPort{"network.proxyPort", "api_profiles", db::SettingTravel::Synced,
                                                      "7890", {.min = 1, .max = 65535}};
inline constexpr db::Setting<std::string> kProxyUsername{"network.proxyUsername", "api_profiles",
                                                         db::SettingTravel::Synced};
inline constexpr db::Setting<std::string> kProxyPassword{"network.proxyPassword", "api_profiles",
                                                         db::SettingTravel::Synced, db::Sealing::Sealed};
// Hosts reached without the proxy.
inline constexpr db::Setting<std::string> kProxyNoProxy{"network.proxyNoProxy", "api_profiles",
                                                        db::SettingTravel::Synced};
// The agents' ids, in kAll's order: the members of the proxy's switches.
inline constexpr auto kAgentIds = [] {
  std::array<std::string_view, std::size(kAll)> ids{};
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = kAll[i]->id;
  return ids;
}();
// "network.proxy.<agent>": the agent's requests go through the proxy.
inline constexpr db::SettingFamily<bool> kProxyForAgent{"network.proxy.", "api_profiles", db::SettingTravel::Synced,
                                                        false, kAgentIds};

using SettingsList = db::SettingPairs;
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

ProxySettings load_network_proxy_settings(const SettingsList& settings);
// "http://host:port", or with a user "http://user:password@host:port" where
// both are percent-encoded, so that any character of a password survives
// the agents' URL parsers. None when the host is empty or the port 0.
std::optional<std::string> build_proxy_url(const ProxySettings& s);
// The agent's switch of kProxyForAgent.
bool get_proxy_setting(const SettingsList& settings, const std::string& tool_id);
// The six proxy variables (and NO_PROXY/no_proxy) from the global settings alone.
EnvMap proxy_env_vars(const SettingsList& settings);
// Agents whose direct profile still gets the global proxy (with the profile's host bypassed).
bool is_direct_profile_tool(const std::string& tool_id);
Result<EnvMap> apply_proxy_env(const std::string& tool_id, const ProfileProxyMode& mode, const SettingsList& settings);

}  // namespace brinvel::agents
