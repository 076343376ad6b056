/*
 * Reads how much of the Codex quota is used, and spends a reset credit. On this machine a
 * short-lived app-server process is asked first and its outcome, good or bad, is kept briefly in a
 * cache; when it fails, the figures come from the rate_limits events in Codex's session logs. For
 * a remote host just the logs are read, through its shell. Both sources end in the same
 * CodexRateLimits record, where place sorts each window into the short or the weekly slot.
 * Spending a credit clears the cache, so the next read asks again.
 */
#include "codex_config/rate_limits.h"
#include "agents/app_server.h"
#include "agents/paths.h"

#include <algorithm>
#include <fstream>

#include "base/log.h"
#include "base/text.h"
#include "base/uuid.h"
#include "base/json_rpc_peer.h"
#include "codex_config/accounts.h"
#include "codex_config/files.h"
#include "codex_config/remote.h"
#include "platform/workspace.h"

namespace brinvel::codex_config {

namespace {

using SteadyClock = std::chrono::steady_clock;

// A missing key, a null and a value of another type all give nullopt. The lookups use find because
// operator[] on a const Json must not be given a missing key.
std::optional<double> num(const Json& o, const char* k) {
  auto it = o.find(k);
  if (it == o.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}
// Takes whole numbers only: 5 is accepted, 5.0 is not.
std::optional<std::int64_t> integer(const Json& o, const char* k) {
  auto it = o.find(k);
  if (it == o.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}
std::optional<std::string> str(const Json& o, const char* k) {
  auto it = o.find(k);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
// Tells a usable snapshot from an empty one: at least one of the two windows must be an object.
bool has_window_object(const Json& s) {
  return s.is_object() && ((s.contains("primary") && s["primary"].is_object()) ||
                           (s.contains("secondary") && s["secondary"].is_object()));
}

// Reads both spellings of the flag, since the logs and the app-server share this function. A
// has_credits that is present but not a boolean ends the search; hasCredits is not tried then.
// Without a flag there is no record at all, while a missing "unlimited" just means false.
std::optional<CodexCredits> credits_of(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  std::optional<bool> has;
  if (v.contains("has_credits")) {
    if (v["has_credits"].is_boolean()) has = v["has_credits"].get<bool>();
  } else if (v.contains("hasCredits") && v["hasCredits"].is_boolean()) {
    has = v["hasCredits"].get<bool>();
  }
  if (!has) return std::nullopt;
  CodexCredits c;
  c.hasCredits = *has;
  c.unlimited = v.contains("unlimited") && v["unlimited"].is_boolean() && v["unlimited"].get<bool>();
  c.balance = str(v, "balance");
  return c;
}

// Over 1440 minutes is the weekly window; the rest (and no length) the short one.
void place(CodexRateLimits& r, CodexRateLimitWindow w, bool replace_if_greater_percent) {
  // The length decides, not the key the window came under: 300 minutes goes to fiveHour, 10080 to
  // weekly, and exactly 1440 still to fiveHour.
  auto& slot = w.windowMinutes && *w.windowMinutes > 1440 ? r.weekly : r.fiveHour;
  if (!slot) {
    slot = std::move(w);
    return;
  }
  if (replace_if_greater_percent) {
    // Of two windows for one slot the fuller one stays: 40 then 70 keeps 70, and a tie keeps the
    // first.
    if (w.usedPercent > slot->usedPercent) slot = std::move(w);
  } else if (w.capturedAt.value_or("") > slot->capturedAt.value_or("")) {
    // Stamps are compared as text, which follows time as long as they share one fixed format. A
    // window without a stamp counts as "" and loses to one that has a stamp.
    slot = std::move(w);
  }
}

// The snake_case key is used whenever it is present, even if its value is no integer; the result
// is then 0 and the camelCase key is not consulted.
std::int32_t i32_of(const Json& o, const char* snake, const char* camel) {
  const char* k = o.contains(snake) ? snake : camel;
  auto v = integer(o, k);
  return v ? static_cast<std::int32_t>(*v) : 0;
}

}  // namespace

// Starts an app-server for a single request: spawn, handshake, request, stop. One deadline covers
// it all, so with 20 s allowed and 3 s spent on start and handshake, the request has 17 s left.
Result<Json> spawn_codex_app_server(const std::string& method, const Json& params, const OneShotOptions& o) {
  json_rpc::PeerOptions po;
  po.program = o.program;
  po.args = {"app-server"};
  if (!o.search_path.empty()) po.env.emplace_back("PATH", o.search_path);
  if (o.codex_home) po.env.emplace_back("CODEX_HOME", *o.codex_home);
  for (auto& [k, v] : o.env) po.env.emplace_back(k, v);
  po.names = agents::codex_app_server_names();
  // Taken before the spawn, so that starting the process counts against the limit.
  const auto deadline = SteadyClock::now() + o.deadline;
  auto spawned = json_rpc::Peer::spawn(po);
  if (!spawned.ok()) return err("启动 codex app-server 失败: " + spawned.error().cause);
  auto peer = std::move(spawned).value().first;
  // Each return after the spawn goes through here, so the process is stopped on failures too. A
  // new exit path must do the same.
  auto finish = [&](Result<Json> outcome) {
    peer->stop(o.grace, true);
    return outcome;
  };
  // Whole seconds for the message, rounded down: 1500 ms reads as 1s.
  const std::string seconds = std::to_string(o.deadline.count() / 1000);
  auto timeout = [&] { return AppError::timed_out("app-server " + method + " 请求超时（" + seconds + "s）"); };
  // Never negative: once the deadline has passed, the next request is given a wait of zero.
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()));
  };
  // Any answer to the handshake will do, an error too: the request decides.
  Json init = Json::object();
  init["clientInfo"] = {{"name", "brinvel"}, {"version", o.client_version}};
  auto hello = peer->request_answer("initialize", init, left());
  if (!hello.ok()) {
    switch (hello.error().kind) {
      case json_rpc::PeerError::Kind::Timeout: return finish(timeout());
      case json_rpc::PeerError::Kind::Write: return finish(err("写 initialize 失败: " + hello.error().detail));
      default: return finish(err("app-server 未完成 initialize 握手"));
    }
  }
  auto answer = peer->request_answer(method, params, left());
  if (!answer.ok()) {
    switch (answer.error().kind) {
      case json_rpc::PeerError::Kind::Timeout: return finish(timeout());
      case json_rpc::PeerError::Kind::Write:
        return finish(err("写 " + method + " 请求失败: " + answer.error().detail));
      default: return finish(err("app-server 未返回 " + method + " 响应"));
    }
  }
  const Json& a = *answer;
  // The request was delivered but answered with a JSON-RPC error; its message, when it is text,
  // goes into ours.
  if (a.contains("error")) {
    const Json& e = a["error"];
    std::string msg = e.is_object() && e.contains("message") && e["message"].is_string()
                          ? e["message"].get<std::string>()
                          : "未知错误";
    return finish(err("app-server 拒绝 " + method + " 请求: " + msg));
  }
  // A null result passes this test and is left to the caller to judge.
  if (!a.contains("result")) return finish(err("app-server 的 " + method + " 响应缺 result"));
  return finish(a["result"]);
}

// Picks one snapshot from the app-server's answer and converts it. First choice is rateLimits, if
// it has a window; then the "codex" entry of rateLimitsByLimitId; then the first entry there, by
// name, that has a window.
Result<CodexRateLimits> rate_limits_from_appserver(const Json& r) {
  const Json* s = nullptr;
  if (r.is_object() && r.contains("rateLimits") && has_window_object(r["rateLimits"])) {
    s = &r["rateLimits"];
  } else if (r.is_object() && r.contains("rateLimitsByLimitId") && r["rateLimitsByLimitId"].is_object()) {
    const Json& by = r["rateLimitsByLimitId"];
    // An existing "codex" entry is taken as it is. If it has no window the function ends in an
    // error below, and figures of another limit are not shown in its place.
    if (by.contains("codex")) {
      s = &by["codex"];
    } else {
      std::vector<std::string> keys;
      for (auto& [k, v] : by.items()) keys.push_back(k);
      // Sorted so that the choice does not depend on the order in which the object yields its
      // keys.
      std::sort(keys.begin(), keys.end());
      for (auto& k : keys)
        if (has_window_object(by[k])) {
          s = &by[k];
          break;
        }
    }
  }
  if (!s) return err("app-server 响应里没有可用的额度快照");
  CodexRateLimits out;
  out.source = "appServer";
  // The "codex" entry was taken without a type check, so it may not be an object.
  if (s->is_object())
    for (const char* key : {"primary", "secondary"}) {
      auto it = s->find(key);
      if (it == s->end() || !it->is_object()) continue;
      auto used = num(*it, "usedPercent");
      // The percentage is the one figure a window cannot do without; length and reset time may be
      // missing.
      if (!used) continue;
      // A primary of 300 minutes at 20% and a secondary of 10080 at 55% give fiveHour 20 and
      // weekly 55. The app-server's windows carry no stamp, hence the choice by percentage.
      place(out, CodexRateLimitWindow{*used, num(*it, "windowDurationMins"), integer(*it, "resetsAt"), {}, {}}, true);
    }
  // One window is enough. Passing this also proves that *s is an object, which the lookups below
  // rely on.
  if (!out.fiveHour && !out.weekly) return err("app-server 返回的快照里没有任何窗口");
  out.planType = str(*s, "planType");
  out.rateLimitReachedType = str(*s, "rateLimitReachedType");
  if (s->contains("credits")) out.credits = credits_of((*s)["credits"]);
  if (auto il = s->find("individualLimit"); il != s->end() && il->is_object()) {
    auto limit = str(*il, "limit"), used = str(*il, "used");
    // Both amounts are text and both are needed; with one missing the limit is left out. A missing
    // reset time becomes 0.
    if (limit && used) {
      CodexSpendLimit l{*limit, *used, i32_of(*il, "remaining_percent", "remainingPercent"), 0};
      const char* rk = il->contains("resets_at") ? "resets_at" : "resetsAt";
      l.resetsAt = integer(*il, rk).value_or(0);
      out.individualLimit = l;
    }
  }
  // Read from the whole answer, not from the chosen snapshot, because the reset credits stand
  // beside it.
  if (auto rc = r.find("rateLimitResetCredits"); rc != r.end() && rc->is_object()) {
    out.resetCreditsAvailable = integer(*rc, "availableCount");
    if (auto cl = rc->find("credits"); cl != rc->end() && cl->is_array()) {
      std::vector<CodexResetCredit> list;
      for (auto& c : *cl) {
        // A credit without an id is skipped, so the list can be shorter than availableCount, which
        // is kept as reported.
        if (!c.is_object() || !str(c, "id")) continue;
        list.push_back(CodexResetCredit{*str(c, "id"), str(c, "resetType"), str(c, "status"), integer(c, "grantedAt"),
                                        integer(c, "expiresAt"), str(c, "title"), str(c, "description")});
      }
      out.resetCredits = std::move(list);
    }
  }
  return out;
}

// Merges rate_limits events from lines in any order. Plan, credits, reached type and each window
// slot keep their own newest value, so the record can combine several events: a later event
// without a plan does not wipe the plan of an earlier one. `now` is in seconds since 1970.
std::optional<CodexRateLimits> scan_codex_rollout_rate_limits(const std::vector<std::string>& lines,
                                                              std::int64_t now) {
  CodexRateLimits out;
  out.source = "rollout";
  std::optional<std::string> plan_t, credits_t, reached_t;
  for (auto& line : lines) {
    // A cheap text search first, so that the many other lines are not parsed.
    if (line.find("rate_limits") == std::string::npos) continue;
    // Parsing without exceptions: a broken or half-written line gives a discarded value, which is
    // no object and is skipped.
    Json j = Json::parse(line, nullptr, false);
    if (!j.is_object() || str(j, "type") != std::optional<std::string>("event_msg")) continue;
    auto p = j.find("payload");
    if (p == j.end() || !p->is_object() || str(*p, "type") != std::optional<std::string>("token_count")) continue;
    auto l = p->find("rate_limits");
    if (l == p->end() || !l->is_object()) continue;
    std::string t = str(j, "timestamp").value_or("");
    // Records the stamp as it answers, so it must be called last, once the value is known to be
    // usable; otherwise an unusable value would block older good ones. On equal stamps the first
    // one seen stays.
    auto newer = [&](std::optional<std::string>& kept) {
      if (kept && !(t > *kept)) return false;
      kept = t;
      return true;
    };
    if (l->contains("plan_type") && (*l)["plan_type"].is_string() && newer(plan_t)) out.planType = str(*l, "plan_type");
    if (auto c = l->contains("credits") ? credits_of((*l)["credits"]) : std::nullopt; c && newer(credits_t))
      out.credits = c;
    if (l->contains("rate_limit_reached_type") && (*l)["rate_limit_reached_type"].is_string() && newer(reached_t))
      out.rateLimitReachedType = str(*l, "rate_limit_reached_type");
    for (const char* key : {"primary", "secondary"}) {
      auto w = l->find(key);
      if (w == l->end() || !w->is_object()) continue;
      auto used = num(*w, "used_percent");
      if (!used) continue;
      CodexRateLimitWindow win{*used, num(*w, "window_minutes"), integer(*w, "resets_at"),
                               num(*w, "resets_in_seconds"), t.empty() ? std::nullopt : std::optional(t)};
      // The window has already been reset, so its percentage no longer holds. With now at 1000, a
      // reset at 1000 is dropped and one at 1001 kept; a missing or zero reset time cannot be
      // judged and is kept.
      if (win.resetsAt && *win.resetsAt > 0 && *win.resetsAt <= now) continue;
      place(out, std::move(win), false);
    }
  }
  // A plan or credits without any window do not count as figures.
  if (!out.fiveHour && !out.weekly) return std::nullopt;
  return out;
}

// Collects the rate_limits lines of the session logs on this machine. Having no sessions folder is
// not an error but an answer without figures.
Result<std::optional<CodexRateLimits>> scan_local_rollouts() {
  TRY_ASSIGN(auto home, agents::codex_home_dir());
  auto dir = home / "sessions";
  std::error_code ec;
  if (!stdfs::exists(dir, ec)) return std::optional<CodexRateLimits>{};
  std::vector<std::pair<stdfs::file_time_type, stdfs::path>> files;
  auto opts = stdfs::directory_options::follow_directory_symlink | stdfs::directory_options::skip_permission_denied;
  stdfs::recursive_directory_iterator it(dir, opts, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // Direct children have depth 0, so a folder at depth 6 is not entered. Directory links are
    // followed, and this bound keeps a link that leads back up from making the walk endless.
    if (it.depth() >= 6 && it->is_directory(ec)) it.disable_recursion_pending();
    if (it->is_directory(ec)) continue;
    auto name = it->path().filename().string();
    if (name.rfind("rollout-", 0) != 0 || !text::ends_with(name, ".jsonl")) continue;
    std::error_code e2;
    auto t = stdfs::last_write_time(it->path(), e2);
    files.emplace_back(e2 ? stdfs::file_time_type{} : t, it->path());
  }
  std::stable_sort(files.begin(), files.end(), [](auto& a, auto& b) { return a.first > b.first; });
  // The list is newest first by now, so this keeps the 50 most recently changed files and limits
  // the reading.
  if (files.size() > 50) files.resize(50);
  std::vector<std::string> lines;
  for (auto& [t, path] : files) {
    std::ifstream in(path);
    if (!in) continue;
    std::string line;
    // Filtered while reading, so whole logs are not held in memory.
    while (std::getline(in, line))
      if (line.find("rate_limits") != std::string::npos && text::is_valid_utf8(line)) lines.push_back(line);
  }
  // In seconds, the unit the scan compares reset times in.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return scan_codex_rollout_rate_limits(lines, std::max<std::int64_t>(0, now.count()));
}

// A record is good for 10 s and a failure for 60 s, so a failing app-server is not started again
// by each read within that minute. The limit itself is outside: a record stored at 0 s is returned
// at 9 s but not at 10 s.
std::optional<RateLimitCache::Outcome> RateLimitCache::fresh(Clock::time_point now) {
  std::lock_guard lk(mu_);
  if (!slot_) return std::nullopt;
  auto age = now - slot_->second;
  auto limit = slot_->first.record ? std::chrono::seconds(10) : std::chrono::seconds(60);
  if (age >= limit) return std::nullopt;
  return slot_->first;
}

// There is one slot; a new outcome replaces the old one whatever its kind.
void RateLimitCache::store(Outcome o, Clock::time_point now) {
  std::lock_guard lk(mu_);
  slot_ = std::make_pair(std::move(o), now);
}

void RateLimitCache::clear() {
  std::lock_guard lk(mu_);
  slot_.reset();
}

// Asks the app-server or the cache, then falls back to the local logs. An answer without figures
// is not returned as success: if the logs have nothing either, the app-server's failure is the
// result.
Result<std::optional<CodexRateLimits>> read_codex_rate_limits_appserver(const RateLimitReader& r) {
  auto outcome = r.cache ? r.cache->fresh(r.now()) : std::nullopt;
  if (!outcome) {
    RateLimitCache::Outcome o;
    auto res = spawn_codex_app_server("account/rateLimits/read", nullptr, r.options());
    if (!res.ok()) {
      o.failure = res.error().text();
      // Kept in the outcome so that a failure served from the cache is still reported as a
      // timeout.
      o.timed_out = res.error().kind() == AppError::Kind::TimedOut;
    } else {
      auto rec = rate_limits_from_appserver(*res);
      if (rec.ok()) o.record = std::move(*rec);
      else o.failure = rec.error().text();
    }
    // The clock is read again here, so the age counts from the end of the request, which may have
    // taken long. Failures are stored too.
    if (r.cache) r.cache->store(o, r.now());
    outcome = std::move(o);
  }
  // Just the app-server's outcome is cached; after a cached failure the logs are scanned afresh on
  // each call.
  if (outcome->record) return std::optional<CodexRateLimits>(*outcome->record);
  log::debug(kLogTarget, "[Codex] app-server 读额度失败，回退扫 rollout: " + outcome->failure);
  TRY_ASSIGN(auto local, scan_local_rollouts());
  if (local) return local;
  // Nothing to fall back on: the read failed, and saying "no figures" would
  // tell the person the account has none instead of that it was not read.
  FailureText text = "额度请求失败: " + outcome->failure;
  return outcome->timed_out ? AppError::timed_out(std::move(text)) : AppError::other(std::move(text));
}

Result<std::optional<CodexRateLimits>> scan_remote_rollouts(remote::RemoteShell& shell) {
  // A host without a sessions folder answers nothing; find keeps the last 14 days.
  const std::string script = std::string("cd \"") + std::string(kRemoteCodexHomeExpression) +
                             "/sessions\" 2>/dev/null || exit 0\n"
                             "find . -type f -name 'rollout-*.jsonl' -mtime -14 2>/dev/null | while IFS= read -r f; do\n"
                             "grep -h 'rate_limits' \"$f\" 2>/dev/null\n"
                             "done\n";
  TRY_ASSIGN(auto r, shell.exec(script));
  // One bad byte in the host's output must not cost the other lines, so it is converted here and
  // not refused.
  const std::string out = text::lossy_utf8(r.out);
  std::vector<std::string> lines;
  for (auto line : text::split(out, '\n')) lines.emplace_back(line);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // Reset times are compared with this machine's clock, not the host's.
  return scan_codex_rollout_rate_limits(lines, std::max<std::int64_t>(0, now.count()));
}

Result<std::optional<CodexRateLimits>> get_codex_rate_limits(const RateLimitReader& r,
                                                            const std::optional<std::string>& ws,
                                                            const remote::RemoteShells* hosts) {
  // A remote workspace is answered from the host's logs alone; neither the app-server nor the
  // cache takes part.
  if (auto host = remote::remote_host_of(ws.value_or("local"))) {
    TRY_ASSIGN(auto shell, codex_host_shell(hosts, *host));
    return scan_remote_rollouts(*shell);
  }
  // The settings page shows figures where there are some and says nothing
  // otherwise, as before; the quota probe is the one that reports the failure.
  // A read that ran out of time is not "no figures": the page says it could
  // not be checked in time.
  auto read = read_codex_rate_limits_appserver(r);
  if (!read.ok() && read.error().kind() != AppError::Kind::TimedOut) return std::optional<CodexRateLimits>{};
  return read;
}

Result<std::string> consume_codex_reset_credit(const RateLimitReader& r, const std::optional<std::string>& ws,
                                               const std::optional<std::string>& credit_id) {
  // Refused before anything is started: the app-server below runs on this machine and would act on
  // the local login.
  if (platform::WorkspaceRef::parse(ws).is_remote())
    return err("远程主机暂不支持使用额度重置券，请在该主机本机的 Codex 里操作");
  Json params = Json::object();
  if (credit_id) params["creditId"] = *credit_id;
  // A new key for each call, so every call stands as a request of its own.
  params["idempotencyKey"] = uuid::new_v4();
  // A failure returns here and leaves the cache as it was.
  TRY_ASSIGN(auto result, spawn_codex_app_server("account/rateLimitResetCredit/consume", params, r.options()));
  // The app-server accepted the request, so an answer without a readable outcome is reported as
  // "unknown" and not as an error.
  std::string outcome = result.is_object() && result.contains("outcome") && result["outcome"].is_string()
                            ? result["outcome"].get<std::string>()
                            : "unknown";
  // The cached figures date from before this request and could otherwise be shown for up to 10 s
  // more.
  if (r.cache) r.cache->clear();
  return outcome;
}

}  // namespace brinvel::codex_config
