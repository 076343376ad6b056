/*
 * Turns the backend's terminal count, or the reason there is none, into heartbeat text.
 */
#include "pty_backend/heartbeat.h"

#include "pty_backend/backend.h"

namespace brinvel::pty_backend {

std::string heartbeat_probe_text(PtyBackend* backend) {
  if (!backend) return "pty=unavailable";
  auto n = backend->try_count_terminals();
  // Tests for a missing count, not zero: an empty table gives pty=0.
  if (!n) return "pty=locked";
  return "pty=" + std::to_string(*n);
}

std::string heartbeat_probe_text(shell::AppHandle& app) {
  auto backend = app.state().try_get<PtyBackend>();
  return heartbeat_probe_text(backend.get());
}

}  // namespace brinvel::pty_backend
