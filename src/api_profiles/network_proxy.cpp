/*
 * Works out which proxy variables an agent gets and checks that the proxy can be reached. The
 * active local profile is reduced to a proxy mode, which is combined with freshly loaded settings
 * to produce the variables. The launch path swallows lookup errors, while the command functions
 * report them. The connection test builds its URL from the same settings and tries its endpoints
 * in turn.
 */
#include "api_profiles/network_proxy.h"
#include "agents/agent.h"

#include "api_profiles/store.h"
#include "base/casefold.h"
#include "base/env.h"
#include "base/http.h"
#include "base/text.h"
#include "database/settings.h"

namespace brinvel::api_profiles {
namespace {

// The proxy flag is tested first, so the base URL matters only for a profile that does not use the
// proxy.
agents::ProfileProxyMode mode_of(const std::optional<ApiProfile>& p) {
  if (!p) return agents::NoProfile{};
  if (p->use_proxy) return agents::ProxiedProfile{};
  return agents::DirectProfile{p->base_url};
}

// The echo and connectivity endpoints; the test hooks point them at loopback stand-ins.
std::vector<std::string> probe_urls(const char* test_var, std::vector<std::string> defaults) {
  // The override needs both the automation flag set to exactly "1" and a nonblank variable;
  // otherwise the defaults stand. A value of "a,b" gives two addresses, tried in that order.
  if (env::get("BRINVEL_TEST_AUTOMATION") == std::optional<std::string>("1")) {
    if (auto v = env::get_nonblank(test_var)) {
      std::vector<std::string> urls;
      for (auto part : text::split(*v, ',')) urls.emplace_back(part);
      return urls;
    }
  }
  return defaults;
}

}  // namespace

EnvMap build_agent_cli_env(const db::Database& db, const std::string& tool_id) {
  std::optional<ApiProfile> profile;
  // A failed lookup is treated like having no active profile, so the settings still decide the
  // variables.
  if (auto found = find_active_profile(db, "local", tool_id); found.ok()) profile = std::move(*found);
  auto settings = db::load_all_settings(db.read_conn);
  if (!settings.ok()) return {};
  auto env = agents::apply_proxy_env(tool_id, mode_of(profile), *settings);
  return env.ok() ? std::move(*env) : EnvMap{};
}

// Names are compared after ASCII case folding: "Gemini" becomes "gemini" and gives GOOGLE_API_KEY.
// An unlisted provider falls through to OPENAI_API_KEY, so table names must be lower case to
// match.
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
  // A profile that opts out of the proxy ends here with no variables, before the settings are
  // read. Tools with direct profiles go on, because their mode carries the base URL.
  if (profile && !profile->use_proxy && !agents::is_direct_profile_tool(tool_id)) return EnvMap{};
  auto settings = db::load_all_settings(db.read_conn);
  if (!settings.ok()) return err(settings.error().text());
  return agents::apply_proxy_env(tool_id, mode_of(profile), *settings);
}

Result<OfficialLoginProxy> get_official_login_proxy(const db::Database& db, const std::optional<std::string>& tool_id) {
  auto settings = db::load_all_settings(db.read_conn);
  if (!settings.ok()) return err(settings.error().text());
  OfficialLoginProxy out;
  out.defaultEnabled = agents::get_proxy_setting(*settings, tool_id.value_or(std::string(agents::kDefaultAgent.id)));
  out.proxyEnv = agents::proxy_env_vars(*settings);
  // Says whether any proxy variables exist, independently of the agent's own switch:
  // defaultEnabled can be false while this is true.
  out.hasProxyConfig = !out.proxyEnv.empty();
  return out;
}

// Two stages: address echo endpoints first, then plain connectivity checks. The first success
// returns at once, so later endpoints are contacted only after failures.
Result<std::string> test_proxy(const db::Database& db) {
  TRY_ASSIGN(auto settings, db::load_all_settings(db.read_conn));
  auto url = agents::build_proxy_url(agents::load_network_proxy_settings(settings));
  if (!url) return AppError::invalid_input("代理配置不完整（请检查主机和端口）");
  auto ip_urls = probe_urls("BRINVEL_TEST_PROXY_IP_URLS", {"https://api.ipify.org", "https://ifconfig.me/ip"});
  auto check_urls = probe_urls("BRINVEL_TEST_PROXY_204_URLS",
                               {"https://www.gstatic.com/generate_204", "https://cp.cloudflare.com/generate_204"});
  // The last endpoint's failure, each address with its credentials hidden
  // (the transfer's own words name hosts alone).
  FailureText last = "";
  // Sends each probe through the configured proxy; without that field the test would say nothing
  // about the proxy.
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
      last = http::redact_credentials(target) + " 请求失败: " + res.error().message;
    } else if (res->status >= 200 && res->status < 300) {
      // Echo replies may end in a newline, so the body is trimmed. A 200 with only whitespace
      // counts as a failure and the next endpoint is tried.
      std::string body(text::trim(res->body));
      if (!body.empty()) return Json{{"origin", body}}.dump();
      last = http::redact_credentials(target + " 响应为空");
    } else {
      last = http::redact_credentials(target + " 返回状态码 " + std::to_string(res->status));
    }
  }
  for (const auto& base : check_urls) {
    std::string target = base;
    auto res = get(target);
    // The body is ignored here: a 204 has none, and any status from 200 to 299 proves the
    // connection without revealing the exit address.
    if (res.ok() && res->status >= 200 && res->status < 300) return std::string("代理连通（未获取到出口 IP）");
    last = res.ok() ? FailureText(http::redact_credentials(target + " 返回状态码 " + std::to_string(res->status)))
                    : http::redact_credentials(target) + " 请求失败: " + res.error().message;
  }
  return err(AppError("代理连接测试失败（已尝试 4 个稳定端点均不可达）：" + last));
}

}  // namespace brinvel::api_profiles
