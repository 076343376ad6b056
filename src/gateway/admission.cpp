// Admission, on a request's head before any body is read: the body limit of
// its route, the lock of an address that failed too often, and the token of a
// paired device or the static one.
#include <algorithm>

#include "base/hash.h"
#include "gateway/event_decls.h"
#include "base/log.h"
#include "base/text.h"
#include "gateway/log_target.h"
#include "gateway/running.h"

namespace brinvel::gateway {

namespace hs = http_server;

namespace {

constexpr const char* kStaticPrincipal = "static";
constexpr const char* kDevicePrefix = "device:";

}  // namespace

std::optional<std::string> Gateway::Running::device_of(const hs::Request& r) {
  if (text::starts_with(r.principal, kDevicePrefix)) return r.principal.substr(std::string_view(kDevicePrefix).size());
  return std::nullopt;
}

std::optional<hs::Refusal> Gateway::Running::admit(hs::Request& head) {
  if (head.method == "OPTIONS") return std::nullopt;
  if (!text::starts_with(head.path, prefix)) return std::nullopt;
  auto found = find_routes(std::string_view(head.path).substr(prefix.size()));
  if (found.routes.empty()) return std::nullopt;
  // The route the method reaches is the one whose declaration decides, as
  // the handler picks it; a method no route of the path takes is judged as
  // the path's routes would be, open only when every one of them is.
  std::string allow;
  const Route* route = choose_route(found, head.method == "HEAD" ? "GET" : head.method, allow);
  const bool open = route ? !route->token
                          : std::none_of(found.routes.begin(), found.routes.end(), [](const Route* r) { return r->token; });
  // Only the upload route takes a body past the usual limit (and only once
  // its token is good: a refusal comes before any body is read).
  if ((!route || route->id != RouteId::Upload) && over_usual_limit(head))
    return hs::Refusal{413, kPlain, "Failed to buffer the request body: length limit exceeded", cors_headers()};
  if (open) {
    if (over_usual_limit(head, kOpenRouteBodyLimit))
      return hs::Refusal{413, kPlain, "Failed to buffer the request body: length limit exceeded", cors_headers()};
    return std::nullopt;
  }
  const std::string& ip = head.peer;
  if (auto lock = tracker.is_locked(ip); lock.locked) {
    log::warn(kLogTarget, "[remote-auth] " + ip + " 仍处于锁定中，剩余 " + std::to_string(lock.remaining_secs) + "s");
    return hs::Refusal{429, "", "", cors_headers()};
  }
  // A success clears no count: behind a shared address it would wipe a guesser's failures.
  auto presented = presented_token(head, route && route->id == RouteId::PtyStream);
  if (presented) {
    auto device = touch_active_device(db(), hash::sha256_hex(*presented));
    if (device.ok() && device.value()) {
      head.principal = kDevicePrefix + *device.value();
      return std::nullopt;
    }
    if (token) {
      // Spent across all addresses: the static token is not compared at all
      // until the lock ends, except for the owner's requests from this
      // machine's own loopback address, which no network peer can send from.
      const bool own_loopback = ip == "127.0.0.1" || ip == "::1" || ip == "::ffff:127.0.0.1";
      if (auto spent = tracker.static_token_locked(); spent.locked && !own_loopback) {
        log::warn(kLogTarget, "[remote-auth] 静态 token 全局失败预算已用尽，剩余 " +
                                  std::to_string(spent.remaining_secs) + "s 内不接受静态 token（" + ip + "）");
        return hs::Refusal{429, "", "", cors_headers()};
      }
      if (hash::constant_time_equal(*token, *presented)) {
        head.principal = kStaticPrincipal;
        return std::nullopt;
      }
    }
  }
  auto failure = tracker.record_failure(ip);
  if (failure.outcome == FailureTracker::Outcome::Counted) {
    auto n = std::to_string(failure.count);
    log::info(kLogTarget, "[remote-auth] " + ip + " 鉴权失败 (" + n + "/10)");
    audit({ip, "auth_failure", std::nullopt, "unauthorized", "累计失败 " + n + "/10", std::nullopt});
  } else if (failure.outcome == FailureTracker::Outcome::LockedNow) {
    log::warn(kLogTarget, "[remote-auth] " + ip + " 触发熔断，锁定 5 分钟");
    lockout_event(ip);
    audit({ip, "auth_lockout", std::nullopt, "locked", "失败 10 次，锁定 5 分钟", std::nullopt});
  }
  if (presented && token && tracker.record_token_failure().outcome == FailureTracker::Outcome::LockedNow) {
    log::warn(kLogTarget, "[remote-auth] 静态 token 在各地址累计失败 " + std::to_string(kStaticTokenFailureBudget) +
                              " 次，停用 " + std::to_string(kStaticTokenLockout.count() / 60) + " 分钟");
    audit({ip, "auth_token_lockout", std::nullopt, "locked",
           "静态 token 在各地址累计失败 " + std::to_string(kStaticTokenFailureBudget) + " 次，停用 " +
               std::to_string(kStaticTokenLockout.count() / 60) + " 分钟",
           std::nullopt});
  }
  return hs::Refusal{401, "", "", cors_headers()};
}

void Gateway::Running::lockout_event(const std::string& ip) const {
  emit(kAuthLockout, {ip, static_cast<std::int64_t>(kLockout.count())});
}

}  // namespace brinvel::gateway
