/*
 * Asks the billing service two questions with the local login's key and merges the answers into
 * one GrokQuota. get_grok_quota takes the base URL and proxy from the settings and hands them to
 * fetch_grok_quota, which sends the weekly request and then the monthly one, each with its own 20
 * second timeout. One successful answer is enough: the call fails only when neither request got a
 * 2xx status, and then with the first error. Fields that an answer lacks stay unset.
 */
#include "agent_config/grok_quota.h"
#include "agents/proxy_env.h"

#include <chrono>
#include <cmath>
#include <cstdlib>

#include "agent_config/grok_accounts.h"
#include "agent_config/grok_kimi_files.h"
#include "agents/agent.h"
#include "agents/paths.h"
#include "base/http.h"
#include "base/time_text.h"
#include "database/settings.h"

namespace brinvel::agent_config {

namespace {

// Used for both the version header and the User-Agent, so the two stay equal.
constexpr const char* kClientVersion = "0.2.114";

std::vector<std::pair<std::string, std::string>> grok_request_headers(const std::string& key) {
  const std::string v = kClientVersion;
  return {{"Authorization", "Bearer " + key},
          {"Accept", "application/json"},
          {"Content-Type", "application/json"},
          {"x-xai-token-auth", "xai-grok-cli"},
          {"x-grok-client-version", v},
          {"x-grok-client-identifier", "grok-shell"},
          {"User-Agent", "grok-pager/" + v + " grok-shell/" + v + " (macos; aarch64)"}};
}

// An unknown home directory, an unreadable or absent file and a file without a key all end as
// none, so the caller sees "not logged in" and not an error.
std::optional<std::string> login_key() {
  auto home = agents::grok_home_dir();
  if (!home.ok()) return std::nullopt;
  auto text = read_local_text(*home / "auth.json", "auth.json");
  if (!text.ok() || !*text) return std::nullopt;
  return grok_auth_key(**text);
}

// Accepts a bare number or one wrapped in an object: {"used": 1250} and {"used": {"val": 1250}}
// both give 1250. A number written as a string gives none.
std::optional<double> number_at(const Json& o, const char* key) {
  if (!o.is_object() || !o.contains(key)) return std::nullopt;
  const Json* v = &o[key];
  if (v->is_object()) {
    if (!v->contains("val")) return std::nullopt;
    v = &(*v)["val"];
  }
  if (v->is_number()) return v->get<double>();
  return std::nullopt;
}

// The pointer leads into body and is valid only while body lives. A null result leaves the quota
// fields unset, but the request still counts as answered.
const Json* config_of(const Json& body) {
  if (body.is_object() && body.contains("config") && body["config"].is_object()) return &body["config"];
  return nullptr;
}

}  // namespace

namespace {
// A request that never got an answer fails with the kind of what went wrong,
// so that a caller can tell a network fault from an endpoint's refusal.
AppError transport_failure(FailureText text, const http::Failure& f) {
  switch (f.kind) {
    case http::FailureKind::TimedOut: return AppError::timed_out(std::move(text));
    case http::FailureKind::Connect: return AppError::refused(std::move(text));
    default: return AppError(std::move(text));
  }
}
}  // namespace

Result<std::optional<GrokQuota>> fetch_grok_quota(const std::string& base_url,
                                                  const std::optional<agents::ProxySettings>& proxy) {
  auto key = login_key();
  if (!key) return std::optional<GrokQuota>{};
  http::Request base;
  base.timeout = std::chrono::seconds(20);
  base.headers = grok_request_headers(*key);
  if (proxy) base.proxy = agents::build_proxy_url(*proxy);
  std::string root = base_url;
  while (!root.empty() && root.back() == '/') root.pop_back();
  // Checked once before either request, because both carry the bearer key to this root.
  if (auto refused = http::refuse_credential_url(root)) return err(*refused);

  GrokQuota q;
  q.fetchedAt = time_text::local_now();
  // Set by whichever request fails first. When any_ok is still false at the end, both have failed,
  // so this holds a value to return.
  std::optional<AppError> first_error;
  bool any_ok = false;

  http::Request weekly = base;
  weekly.url = root + "/billing?format=credits";
  auto w = http::send(weekly);
  if (!w.ok()) {
    first_error = transport_failure("周额度请求失败: " + w.error().message, w.error());
  } else {
    q.statusCode = w->status;
    if (w->status < 200 || w->status > 299) {
      first_error = AppError("周额度端点返回 " + std::to_string(w->status));
    } else {
      any_ok = true;
      // Parsing without exceptions yields a discarded value for malformed text; a 2xx answer with
      // such a body simply adds no data.
      auto body = Json::parse(w->body, nullptr, false);
      if (const Json* c = body.is_discarded() ? nullptr : config_of(body)) {
        if (c->contains("creditUsagePercent") && (*c)["creditUsagePercent"].is_number())
          q.weeklyUsagePercent = (*c)["creditUsagePercent"].get<double>();
        // The pointer lookup with a default gives null when currentPeriod or its end is missing.
        auto end = c->value(Json::json_pointer("/currentPeriod/end"), Json());
        if (end.is_string()) q.weeklyPeriodEnd = end.get<std::string>();
      }
    }
  }

  http::Request monthly = base;
  monthly.url = root + "/billing";
  auto m = http::send(monthly);
  if (!m.ok()) {
    if (!first_error) first_error = transport_failure("月账单请求失败: " + m.error().message, m.error());
  } else {
    // Zero means the weekly request got no answer; otherwise its status is kept, even if it was an
    // error and the monthly request succeeded.
    if (q.statusCode == 0) q.statusCode = m->status;
    if (m->status < 200 || m->status > 299) {
      if (!first_error) first_error = AppError("月账单端点返回 " + std::to_string(m->status));
    } else {
      any_ok = true;
      auto body = Json::parse(m->body, nullptr, false);
      if (const Json* c = body.is_discarded() ? nullptr : config_of(body)) {
        auto limit = number_at(*c, "monthlyLimit");
        auto used = number_at(*c, "used");
        // The amounts arrive in hundredths, so 15000 becomes 150. A limit of zero or less is left
        // unset, while a spend of zero is kept.
        if (limit && *limit > 0) q.monthlyLimitUsd = *limit / 100;
        if (used) q.monthlyUsedUsd = *used / 100;
        if (c->contains("billingPeriodEnd") && (*c)["billingPeriodEnd"].is_string())
          q.monthlyPeriodEnd = (*c)["billingPeriodEnd"].get<std::string>();
        if (limit) {
          // The plan is inferred from the raw limit, before the division by 100. 14999.6 rounds to
          // 15000 and matches, the tolerance admits 14999 to 15001, and a limit near neither value
          // leaves plan empty.
          double r = std::round(*limit);
          if (std::abs(r - 15000) <= 1) q.plan = "SuperGrok";
          else if (std::abs(r - 150000) <= 1) q.plan = "SuperGrok Heavy";
        }
      }
    }
  }
  if (!any_ok) return *first_error;
  // May be false after a successful request: the plan and the period ends alone do not count as
  // data.
  q.hasData = q.weeklyUsagePercent || q.monthlyLimitUsd || q.monthlyUsedUsd;
  return std::optional<GrokQuota>{std::move(q)};
}

Result<std::optional<GrokQuota>> get_grok_quota(const db::Database& db) {
  auto settings = db::load_all_settings(db.read_conn);
  std::optional<agents::ProxySettings> proxy;
  std::string base = kGrokBillingBaseUrlDefault;
  // When the settings cannot be read, the query still runs with the default base URL and no proxy.
  if (settings.ok()) {
    if (agents::get_proxy_setting(*settings, std::string(agents::kGrok.id)))
      proxy = agents::load_network_proxy_settings(*settings);
    // A stored value that is only blanks counts as not set.
    if (auto stored = db::read_setting(*settings, kGrokBillingBaseUrlSetting); stored && !trimmed(*stored).empty())
      base = trimmed(*stored);
  }
  return fetch_grok_quota(base, proxy);
}

}  // namespace brinvel::agent_config
