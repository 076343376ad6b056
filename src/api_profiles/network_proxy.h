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
#include "agents/proxy_env.h"
#include "database/database.h"

namespace brinvel::api_profiles {

using SettingsList = agents::SettingsList;
using EnvMap = agents::EnvMap;

struct OfficialLoginProxy {
  bool defaultEnabled = false;
  EnvMap proxyEnv;
  bool hasProxyConfig = false;
  static constexpr auto fields =
      std::make_tuple(field("defaultEnabled", &OfficialLoginProxy::defaultEnabled),
                      field("proxyEnv", &OfficialLoginProxy::proxyEnv),
                      field("hasProxyConfig", &OfficialLoginProxy::hasProxyConfig));
};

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
