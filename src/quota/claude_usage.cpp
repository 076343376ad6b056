/*
 * Turns the text of Claude's usage answer into a ClaudeQuota, whether it comes straight from the
 * provider or from the shared cache file. Both go through parse_claude_usage;
 * read_shared_quota_cache first checks the file's account and age stamps. No network or file
 * access happens here, and malformed text gives a quota without data or no result.
 */
#include "quota/claude.h"

#include <cmath>

#include "base/casefold.h"
#include "base/text.h"
#include "base/time_text.h"

// What Claude's usage endpoint answers, and the cache file the status line
// shares: read apart from the fetching, so that a hostile answer is tried on
// the reading alone.
namespace brinvel::quota {
namespace {

// A window exists only with a numeric utilization, which is taken over unscaled. A missing reset
// time does not discard it.
std::optional<ClaudeQuotaWindow> window_of(const Json& root, const char* key) {
  auto it = root.find(key);
  if (it == root.end() || !it->is_object()) return std::nullopt;
  auto u = it->find("utilization");
  if (u == it->end() || !u->is_number()) return std::nullopt;
  ClaudeQuotaWindow w;
  w.usedPercent = u->get<double>();
  auto r = it->find("resets_at");
  if (r != it->end() && r->is_string()) w.resetsAt = r->get<std::string>();
  return w;
}

}  // namespace

ClaudeQuota failure_quota(std::uint16_t status, const std::optional<std::string>& plan,
                          const std::optional<std::string>& email) {
  ClaudeQuota q;
  q.statusCode = status;
  q.plan = plan;
  q.email = email;
  q.fetchedAt = time_text::local_now();
  return q;
}

// Text that is not JSON gives an error text beside status 200. Valid JSON without a usable window
// gives no error, only hasData false.
ClaudeQuota parse_claude_usage(const std::string& body, const std::optional<std::string>& email,
                               const std::optional<std::string>& plan) {
  auto v = Json::parse(body, nullptr, false);
  if (v.is_discarded()) {
    auto q = failure_quota(200, plan, email);
    q.error = "额度响应不是合法 JSON";
    return q;
  }
  ClaudeQuota q = failure_quota(200, plan, email);
  if (v.is_object()) {
    q.fiveHour = window_of(v, "five_hour");
    q.sevenDay = window_of(v, "seven_day");
    q.sevenDayOpus = window_of(v, "seven_day_opus");
    q.sevenDaySonnet = window_of(v, "seven_day_sonnet");
  }
  // Tests whether a window is present, not its value, so a single window at 0 percent counts as
  // data.
  q.hasData = q.fiveHour || q.sevenDay || q.sevenDayOpus || q.sevenDaySonnet;
  return q;
}

// Gives nothing unless the file is free of an error member, fits the account, is young enough and
// holds a window.
std::optional<std::pair<ClaudeQuota, double>> read_shared_quota_cache(const std::string& text,
                                                                      const std::optional<std::string>& email,
                                                                      std::int64_t now, std::int64_t max_age,
                                                                      const std::optional<std::string>& plan) {
  auto v = Json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object() || v.contains("error")) return std::nullopt;
  // Accounts are compared only when both sides are known; a file without a stamp, or a caller
  // without an email, passes.
  if (auto a = v.find("_account"); a != v.end() && a->is_string() && email) {
    if (text::fold_ascii(a->get<std::string>()) != text::fold_ascii(*email)) return std::nullopt;
  }
  auto c = v.find("_cached_at");
  if (c == v.end() || !c->is_number()) return std::nullopt;
  double at = c->get<double>();
  // Whole seconds on both sides: a file written earlier within this second is not from the future.
  double age = static_cast<double>(now) - std::floor(at);
  // With now at 1000 and a limit of 120, a stamp of 881.2 gives age 119 and passes, while 880.9
  // gives 120 and fails. A stamp from a later second is turned down too.
  if (!(age >= 0 && age < static_cast<double>(max_age))) return std::nullopt;
  auto q = parse_claude_usage(text, email, plan);
  if (!q.hasData) return std::nullopt;
  q.email = email;
  return std::make_pair(std::move(q), at);
}

}  // namespace brinvel::quota
