#include "agents/proxy_env.h"

#include <charconv>

#include "base/casefold.h"
#include "base/http.h"
#include "base/text.h"

namespace brinvel::agents {
namespace {

constexpr const char* kProxyVars[] = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"};

// The declared port (its range is a port's), or its fallback.
std::uint16_t proxy_port(const SettingsList& settings) {
  return static_cast<std::uint16_t>(*db::read_setting(settings, kProxyPort));
}

// Host of a base URL: after "://", up to "/", "?" or "#", after the first "@", before the first ":".
std::string base_url_host(const std::string& url) {
  std::string rest = url;
  if (auto s = rest.find("://"); s != std::string::npos) rest = rest.substr(s + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.find('@'); at != std::string::npos) rest = rest.substr(at + 1);
  return rest.substr(0, rest.find(':'));
}

}  // namespace

ProxySettings load_network_proxy_settings(const SettingsList& settings) {
  ProxySettings s;
  if (auto h = db::read_setting(settings, kProxyHost); h && !h->empty()) s.host = *h;
  s.port = proxy_port(settings);
  s.username = db::read_setting(settings, kProxyUsername).value_or("");
  s.password = db::read_setting(settings, kProxyPassword).value_or("");
  return s;
}

std::optional<std::string> build_proxy_url(const ProxySettings& s) {
  if (s.host.empty() || s.port == 0) return std::nullopt;
  std::string auth;
  if (!s.username.empty()) auth = http::percent_encode(s.username) + ":" + http::percent_encode(s.password) + "@";
  return "http://" + auth + s.host + ":" + std::to_string(s.port);
}

bool get_proxy_setting(const SettingsList& settings, const std::string& tool_id) {
  return db::read_setting(settings, kProxyForAgent.at(tool_id));
}

EnvMap proxy_env_vars(const SettingsList& settings) {
  EnvMap env;
  auto url = build_proxy_url(load_network_proxy_settings(settings));
  if (!url) return env;
  for (const char* k : kProxyVars) env[k] = *url;
  if (auto np = db::read_setting(settings, kProxyNoProxy); np && !np->empty()) env["NO_PROXY"] = env["no_proxy"] = *np;
  return env;
}

bool is_direct_profile_tool(const std::string& tool_id) {
  return tool_id == "grok" || tool_id == "pi" || tool_id == "claude-code" || tool_id == "codex" ||
         tool_id == "antigravity";
}

Result<EnvMap> apply_proxy_env(const std::string& tool_id, const ProfileProxyMode& mode, const SettingsList& settings) {
  if (std::holds_alternative<ProxiedProfile>(mode)) return proxy_env_vars(settings);
  if (std::holds_alternative<NoProfile>(mode))
    return get_proxy_setting(settings, tool_id) ? proxy_env_vars(settings) : EnvMap{};
  const auto& direct = std::get<DirectProfile>(mode);
  if (!is_direct_profile_tool(tool_id) || !get_proxy_setting(settings, tool_id)) return EnvMap{};
  EnvMap env = proxy_env_vars(settings);
  if (env.empty()) return env;
  // The profile's own API host is reached directly; the rest of the agent's traffic keeps the proxy.
  std::string host = base_url_host(direct.base_url);
  if (host.empty()) return env;
  std::string current = env.count("NO_PROXY") ? env["NO_PROXY"] : "";
  for (auto entry : text::split(current, ','))
    if (text::fold_ascii(text::trim(entry)) == text::fold_ascii(host)) return env;
  std::string list = current;
  while (!list.empty() && list.back() == ',') list.pop_back();
  list = text::trim(current).empty() ? host : list + "," + host;
  env["NO_PROXY"] = env["no_proxy"] = list;
  return env;
}

}  // namespace brinvel::agents
