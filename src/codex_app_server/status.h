#pragma once
// What the Codex app-server service says of itself: the status row's answer
// and the "codex-appserver:status" event's payload, one record for both.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/wire_enum.h"

namespace brinvel::codex_app_server {

// How much of a thread the user sees, which decides how eagerly its events
// are forwarded.
enum class ThreadVisibility { Foreground, BackgroundTab, Minimized, Detached };
constexpr auto wire_names(ThreadVisibility) {
  return wire_enum<ThreadVisibility>({{ThreadVisibility::Foreground, "foreground"},
                                      {ThreadVisibility::BackgroundTab, "backgroundTab"},
                                      {ThreadVisibility::Minimized, "minimized"},
                                      {ThreadVisibility::Detached, "detached"}});
}

struct ThreadVisibilityEntry {
  std::string thread_id;
  ThreadVisibility visibility = ThreadVisibility::Foreground;
  static constexpr auto fields = std::make_tuple(field("threadId", &ThreadVisibilityEntry::thread_id),
                                                 field("visibility", &ThreadVisibilityEntry::visibility));
};

// A request of the server's that waits for the user: its id and params as
// the server sent them.
struct PendingReverseRequest {
  Json id;
  std::string method;
  std::optional<std::string> thread_id;
  std::int64_t age_ms = 0;
  std::optional<std::string> approval_kind;
  Json params;
  static constexpr auto fields = std::make_tuple(
      field("id", &PendingReverseRequest::id), field("method", &PendingReverseRequest::method),
      field("threadId", &PendingReverseRequest::thread_id), field("ageMs", &PendingReverseRequest::age_ms),
      field("approvalKind", &PendingReverseRequest::approval_kind), field("params", &PendingReverseRequest::params));
};

// The counts of the pump that batches the server's events for the pages.
struct PumpCounters {
  std::uint64_t deltas_in = 0, passthrough_in = 0, chunks_out = 0, batches_out = 0, dropped_chars = 0,
                dropped_lines = 0, dropped_chunks = 0, dropped_passthrough = 0;
  static constexpr auto fields = std::make_tuple(
      field("deltasIn", &PumpCounters::deltas_in), field("passthroughIn", &PumpCounters::passthrough_in),
      field("chunksOut", &PumpCounters::chunks_out), field("batchesOut", &PumpCounters::batches_out),
      field("droppedChars", &PumpCounters::dropped_chars), field("droppedLines", &PumpCounters::dropped_lines),
      field("droppedChunks", &PumpCounters::dropped_chunks),
      field("droppedPassthrough", &PumpCounters::dropped_passthrough));
};

// The service's state; what belongs to a running child is null (a list,
// empty) while none runs.
struct AppServerStatus {
  bool running = false;
  bool degraded = false;
  std::optional<FailureText> degraded_reason;
  std::optional<std::int32_t> pid;
  std::optional<std::string> program;
  std::vector<std::string> args;
  std::string codex_home_requested;
  std::optional<std::string> proxy_fingerprint;
  std::string proxy_fingerprint_current;
  bool proxy_stale = false;
  std::optional<std::string> codex_home_effective;
  std::optional<std::string> user_agent;
  std::optional<std::string> version_note;
  bool version_alert = false;
  std::uint64_t generation = 0;
  std::uint32_t restarts = 0;
  std::uint32_t consecutive_failures = 0;
  std::optional<FailureText> last_error;
  std::vector<ThreadVisibilityEntry> threads;
  std::vector<PendingReverseRequest> pending_reverse;
  std::uint64_t reverse_timeout_ms = 0;
  // The most visible of the threads, which the pump batches for.
  ThreadVisibility visibility = ThreadVisibility::Foreground;
  std::optional<PumpCounters> stats;
  std::vector<std::string> stderr_tail;
  static constexpr auto fields = std::make_tuple(
      field("running", &AppServerStatus::running), field("degraded", &AppServerStatus::degraded),
      field("degradedReason", &AppServerStatus::degraded_reason), field("pid", &AppServerStatus::pid),
      field("program", &AppServerStatus::program), field("args", &AppServerStatus::args),
      field("codexHomeRequested", &AppServerStatus::codex_home_requested),
      field("proxyFingerprint", &AppServerStatus::proxy_fingerprint),
      field("proxyFingerprintCurrent", &AppServerStatus::proxy_fingerprint_current),
      field("proxyStale", &AppServerStatus::proxy_stale),
      field("codexHomeEffective", &AppServerStatus::codex_home_effective),
      field("userAgent", &AppServerStatus::user_agent), field("versionNote", &AppServerStatus::version_note),
      field("versionAlert", &AppServerStatus::version_alert), field("generation", &AppServerStatus::generation),
      field("restarts", &AppServerStatus::restarts),
      field("consecutiveFailures", &AppServerStatus::consecutive_failures),
      field("lastError", &AppServerStatus::last_error), field("threads", &AppServerStatus::threads),
      field("pendingReverse", &AppServerStatus::pending_reverse),
      field("reverseTimeoutMs", &AppServerStatus::reverse_timeout_ms),
      field("visibility", &AppServerStatus::visibility), field("stats", &AppServerStatus::stats),
      field("stderrTail", &AppServerStatus::stderr_tail));
};

}  // namespace brinvel::codex_app_server
