/*
 * Keeps one process-wide set of source callbacks behind a mutex; editors change it in place, while
 * readers get a copy they can call with the lock released.
 */
#include "platform/diagnostics_sources.h"

#include <mutex>

namespace brinvel::platform {

namespace {
std::mutex diagnostics_sources_mu;
DiagnosticsSources& diagnostics_sources_slot() {
  static DiagnosticsSources s;
  return s;
}
}  // namespace

void update_diagnostics_sources(const std::function<void(DiagnosticsSources&)>& edit) {
  std::lock_guard lk(diagnostics_sources_mu);
  edit(diagnostics_sources_slot());
}

DiagnosticsSources diagnostics_sources() {
  std::lock_guard lk(diagnostics_sources_mu);
  return diagnostics_sources_slot();
}

}  // namespace brinvel::platform
