#include "api_profiles/network_proxy.h"

#include <charconv>

#include "api_profiles/store.h"
#include "base/casefold.h"
#include "base/env.h"
#include "base/http.h"
#include "base/text.h"
#include "database/settings.h"

namespace brinvel::api_profiles {
namespace {

constexpr const char* kProxyVars[] = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"};

std::optional<std::string> setting(const SettingsList& settings, const std::string& key) {
  for (const auto& [k, v] : settings)
    if (k == key) return v;
  return std::nullopt;
}

std::uint16_t parse_port(const std::optional<std::string>& text) {
  if (!text || text->empty()) return 7890;
  std::string_view t = *text;
  if (t.front() == '+') t.remove_prefix(1);
  unsigned value = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size() || value == 0 || value > 65535) return 7890;
  return static_cast<std::uint16_t>(value);
}

// Host of a base URL: after "://", up to "/", "?" or "#", after the first "@", before the first ":".
std::string base_url_host(const std::string& url) {
  std::string rest = url;
  if (auto s = rest.find("://"); s != std::string::npos) rest = rest.substr(s + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.find('@'); at != std::string::npos) rest = rest.substr(at + 1);
  return rest.substr(0, rest.find(':'));
}

std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    auto comma = text.find(',', start);
    out.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

ProfileProxyMode mode_of(const std::optional<ApiProfile>& p) {
  if (!p) return NoProfile{};
  if (p->use_proxy) return ProxiedProfile{};
  return DirectProfile{p->base_url};
}

// The echo and connectivity endpoints; the test hooks point them at loopback stand-ins.
std::vector<std::string> probe_urls(const char* test_var, std::vector<std::string> defaults) {
  if (env::get("BRINVEL_TEST_AUTOMATION") == std::optional<std::string>("1")) {
    if (auto v = env::get_nonblank(test_var)) return split_list(*v);
  }
  return defaults;
}

}  // namespace

ProxySettings load_network_proxy_settings(const SettingsList& settings) {
  ProxySettings s;
  if (auto h = setting(settings, "network.proxyHost"); h && !h->empty()) s.host = *h;
  s.port = parse_port(setting(settings, "network.proxyPort"));
  s.username = setting(settings, "network.proxyUsername").value_or("");
  s.password = setting(settings, "network.proxyPassword").value_or("");
  return s;
}

std::optional<std::string> build_proxy_url(const ProxySettings& s) {
  if (s.host.empty() || s.port == 0) return std::nullopt;
  std::string auth;
  if (!s.username.empty()) auth = http::percent_encode(s.username) + ":" + http::percent_encode(s.password) + "@";
  return "http://" + auth + s.host + ":" + std::to_string(s.port);
}

bool get_proxy_setting(const SettingsList& settings, const std::string& tool_id) {
  return setting(settings, "network.proxy." + tool_id) == std::optional<std::string>("true");
}

EnvMap proxy_env_vars(const SettingsList& settings) {
  EnvMap env;
  auto url = build_proxy_url(load_network_proxy_settings(settings));
  if (!url) return env;
  for (const char* k : kProxyVars) env[k] = *url;
  if (auto np = setting(settings, "network.proxyNoProxy"); np && !np->empty()) env["NO_PROXY"] = env["no_proxy"] = *np;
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
  for (const auto& entry : split_list(current))
    if (text::fold_ascii(text::trim(entry)) == text::fold_ascii(host)) return env;
  std::string list = current;
  while (!list.empty() && list.back() == ',') list.pop_back();
  list = text::trim(current).empty() ? host : list + "," + host;
  env["NO_PROXY"] = env["no_proxy"] = list;
  return env;
}

EnvMap build_agent_cli_env(const db::Database& db, const std::string& tool_id) {
  std::optional<ApiProfile> profile;
  if (auto found = find_active_profile(db, "local", tool_id); found.ok()) profile = std::move(*found);
  auto settings = db::load_all_settings(db.read_conn);
  if (!settings.ok()) return {};
  auto env = apply_proxy_env(tool_id, mode_of(profile), *settings);
  return env.ok() ? std::move(*env) : EnvMap{};
}

std::string provider_api_key_env(const std::string& provider) {
  static const std::vector<std::pair<std::vector<std::string>, const char*>> table = {
      {{"anthropic"}, "ANTHROPIC_API_KEY"},   {{"openai"}, "OPENAI_API_KEY"},
      {{"google", "gemini"}, "GOOGLE_API_KEY"}, {{"deepseek"}, "DEEPSEEK_API_KEY"},
      {{"groq"}, "GROQ_API_KEY"},             {{"xai", "grok"}, "XAI_API_KEY"},
      {{"mistral"}, "MISTRAL_API_KEY"},       {{"openrouter"}, "OPENROUTER_API_KEY"},
      {{"together"}, "TOGETHER_API_KEY"},     {{"fireworks"}, "FIREWORKS_API_KEY"},
      {{"cerebras"}, "CEREBRAS_API_KEY"},     {{"azure"}, "AZURE_OPENAI_API_KEY"},
      {{"aws", "bedrock"}, "AWS_ACCESS_KEY_ID"}, {{"ollama"}, "OLLAMA_HOST"},
  };
  std::string lower = text::fold_ascii(provider);
  for (const auto& [names, var] : table)
    for (const auto& n : names)
      if (n == lower) return var;
  return "OPENAI_API_KEY";
}

Result<EnvMap> get_proxy_env(const db::Database& db, const std::string& tool_id) {
  auto found = find_active_profile(db, "local", tool_id);
  if (!found.ok()) return err(found.error().text());
  const auto& profile = *found;
  if (profile && !profile->use_proxy && !is_direct_profile_tool(tool_id)) return EnvMap{};
  auto settings = db::load_all_settings(db.read_conn);
  if (!settings.ok()) return err(settings.error().text());
  return apply_proxy_env(tool_id, mode_of(profile), *settings);
}

Result<OfficialLoginProxy> get_official_login_proxy(const db::Database& db, const std::optional<std::string>& tool_id) {
  auto settings = db::load_all_settings(db.read_conn);
  if (!settings.ok()) return err(settings.error().text());
  OfficialLoginProxy out;
  out.defaultEnabled = get_proxy_setting(*settings, tool_id.value_or("claude-code"));
  out.proxyEnv = proxy_env_vars(*settings);
  out.hasProxyConfig = !out.proxyEnv.empty();
  return out;
}

Result<std::string> test_proxy(const db::Database& db) {
  TRY_ASSIGN(auto settings, db::load_all_settings(db.read_conn));
  auto url = build_proxy_url(load_network_proxy_settings(settings));
  if (!url) return AppError::invalid_input("代理配置不完整（请检查主机和端口）");
  auto ip_urls = probe_urls("BRINVEL_TEST_PROXY_IP_URLS", {"https://api.ipify.org", "https://ifconfig.me/ip"});
  auto check_urls = probe_urls("BRINVEL_TEST_PROXY_204_URLS",
                               {"https://www.gstatic.com/generate_204", "https://cp.cloudflare.com/generate_204"});
  std::string last;
  auto get = [&](const std::string& target) {
    http::Request r;
    r.url = target;
    r.timeout = std::chrono::seconds(10);
    r.proxy = *url;
    return http::send(r);
  };
  for (const auto& target : ip_urls) {
    auto res = get(target);
    if (!res.ok()) {
      last = target + " 请求失败: " + res.error().message;
    } else if (res->status >= 200 && res->status < 300) {
      std::string body(text::trim(res->body));
      if (!body.empty()) return Json{{"origin", body}}.dump();
      last = target + " 响应为空";
    } else {
      last = target + " 返回状态码 " + std::to_string(res->status);
    }
  }
  for (const auto& base : check_urls) {
    std::string target = base;
    auto res = get(target);
    if (res.ok() && res->status >= 200 && res->status < 300) return std::string("代理连通（未获取到出口 IP）");
    last = res.ok() ? target + " 返回状态码 " + std::to_string(res->status) : target + " 请求失败: " + res.error().message;
  }
  return err(http::redact_credentials("代理连接测试失败（已尝试 4 个稳定端点均不可达）：" + last));
}

}  // namespace brinvel::api_profiles
