#pragma once
// The gateway's security self-check: seven checks of what the running
// gateway exposes (its state, credentials and listen address), the public
// URL the user entered, the audit trail of the last day, and other services
// listening on this machine. It reads and probes; it changes nothing.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "database/database.h"

namespace brinvel::gateway {

struct SecurityCheckItem {
  std::string id;
  std::string title;
  std::string level;  // "pass", "warn", "fail" or "info"
  std::string summary;
  // What to do about it, or a failure's words when the check itself failed.
  std::optional<FailureText> detail;
  static constexpr auto fields =
      std::make_tuple(field("id", &SecurityCheckItem::id), field("title", &SecurityCheckItem::title),
                      field("level", &SecurityCheckItem::level), field("summary", &SecurityCheckItem::summary),
                      field("detail", &SecurityCheckItem::detail));
};

struct AuditSummary {
  std::uint32_t pass = 0;
  std::uint32_t warn = 0;
  std::uint32_t fail = 0;
  static constexpr auto fields = std::make_tuple(field("pass", &AuditSummary::pass), field("warn", &AuditSummary::warn),
                                                 field("fail", &AuditSummary::fail));
};

struct SecurityAuditReport {
  std::string generated_at;
  std::string overall;
  std::vector<SecurityCheckItem> items;
  AuditSummary summary;
  static constexpr auto fields =
      std::make_tuple(field("generated_at", &SecurityAuditReport::generated_at),
                      field("overall", &SecurityAuditReport::overall), field("items", &SecurityAuditReport::items),
                      field("summary", &SecurityAuditReport::summary));
};

// What the check reads of the gateway: absent while it is stopped.
struct GatewayExposure {
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> token;
};

struct ProbedPort {
  std::uint16_t port;
  const char* label;
};
// The common development and database ports probed on 127.0.0.1.
const std::vector<ProbedPort>& probed_ports();

SecurityAuditReport run_security_audit(const db::Database& db, const std::optional<GatewayExposure>& gateway,
                                       const std::optional<std::string>& public_url,
                                       std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace brinvel::gateway
