#pragma once
// What a probe makes of a provider's answer, apart from asking: the outcome
// with its meters or its failure, the frame every probe finishes with, and
// the readers of the Kimi, MiniMax, OpenCode and Codex answers. Nothing here
// reaches the network, so a malformed answer can be tried on its own.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "codex_config/rate_limits.h"
#include "quota/meters.h"

namespace brinvel::quota {

struct QuotaProbeOutcome {
  std::vector<QuotaMeter> meters;
  std::optional<std::string> plan;
  std::optional<FailureText> last_error;
  std::int64_t status_code = 0;
  bool ok = false;
  bool auth_invalid = false;
  std::optional<ErrorKind> error_kind;
};

// A failure with its text (a credential failure counts as 401).
QuotaProbeOutcome failed_outcome(FailureText message, bool auth_invalid, ErrorKind kind);
// The meters read, finished; ok (200) when there is one.
QuotaProbeOutcome meters_outcome(std::vector<QuotaMeter> meters, std::optional<std::string> plan = std::nullopt);
// The member `key` of an object, else null.
const Json* json_member(const Json& o, const char* key);
std::optional<std::string> nonempty_json_string(const Json& o, const char* key);

// The shared frame.
QuotaMeter normalize_quota_meter(QuotaMeter m);
bool quota_meter_has_data(const QuotaMeter& m);
QuotaProbeOutcome finish_probe_outcome(QuotaProbeOutcome o);
std::optional<ErrorKind> quota_error_kind_for_status(std::int64_t status);
std::optional<std::int64_t> json_epoch_seconds(const Json* v);
std::optional<std::string> quota_reset_text(const Json* v);

// The answers of the providers, as the probes read them.
QuotaProbeOutcome kimi_outcome(const Json& root);
QuotaProbeOutcome minimax_outcome(const Json& root);
QuotaProbeOutcome opencode_outcome(const Json& root);
QuotaProbeOutcome codex_outcome(const codex_config::CodexRateLimits& snapshot, std::int64_t now);
std::string minimax_period_label(const Json& element);
// A provider's whole HTTP answer (its status and body) as its probe reads it:
// a refusing status, a body that is not JSON or a business error is a failed
// outcome with its text, anything else the outcome of its reader above.
QuotaProbeOutcome read_kimi_answer(long status, const std::string& body);
QuotaProbeOutcome read_minimax_answer(long status, const std::string& body);
QuotaProbeOutcome read_opencode_answer(long status, const std::string& body);

}  // namespace brinvel::quota
